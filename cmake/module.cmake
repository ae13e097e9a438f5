# Helpers shared by every module's CMakeLists.txt.

set(QM_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter -Wno-missing-field-initializers)

# qm_module(NAME <name> SOURCES <files...> [PLATFORM <facility...>] [DEPS <targets...>])
# Builds static library qm_<name>. Each PLATFORM facility "x" adds x_win.cpp or
# x_posix.cpp from the module folder, whichever fits the target.
function(qm_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;PLATFORM;DEPS" ${ARGN})
  set(srcs ${M_SOURCES})
  foreach(f IN LISTS M_PLATFORM)
    list(APPEND srcs ${f}_${QM_PLATFORM}.cpp)
  endforeach()
  add_library(qm_${M_NAME} STATIC ${srcs})
  # A module sees only the headers of itself and of what it depends on: each
  # module shows its headers, under their root-relative names, in a folder of
  # links of its own, and that folder travels to its dependents through DEPS.
  # An include of a module left out of DEPS then fails to compile.
  set(view ${CMAKE_BINARY_DIR}/views/qm_${M_NAME})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  file(REMOVE_RECURSE ${view})
  file(GLOB_RECURSE headers RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*.inc)
  foreach(h IN LISTS headers)
    get_filename_component(hdir ${view}/${rel}/${h} DIRECTORY)
    file(MAKE_DIRECTORY ${hdir})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${h} ${view}/${rel}/${h} SYMBOLIC)
  endforeach()
  target_include_directories(qm_${M_NAME} PUBLIC ${view})
  target_compile_options(qm_${M_NAME} PRIVATE ${QM_WARNINGS})
  target_link_libraries(qm_${M_NAME} PUBLIC ${M_DEPS})
  set_property(GLOBAL APPEND PROPERTY QM_APP_LIBS qm_${M_NAME})
  if(QM_TEST_HOOKS)
    target_compile_definitions(qm_${M_NAME} PUBLIC QM_TEST_HOOKS=1)
  endif()
endfunction()

# qm_test(NAME <name> SOURCES <files...> DEPS <targets...> [LABELS <labels...>]
#         [NETWORK_NAMESPACE] [WRAP <command...>])
# One GoogleTest program per module; ctest runs it natively or under wine
# through CMAKE_CROSSCOMPILING_EMULATOR. NETWORK_NAMESPACE runs each entry in
# a network namespace of its own (tests that bind the host's fixed ports).
# WRAP runs each entry through a command that starts what the test needs
# beside it (inside the namespace, when there is one).
function(qm_test)
  cmake_parse_arguments(T "NETWORK_NAMESPACE" "NAME" "SOURCES;DEPS;LABELS;WRAP" ${ARGN})
  add_executable(test_${T_NAME} ${T_SOURCES})
  target_compile_options(test_${T_NAME} PRIVATE ${QM_WARNINGS})
  target_link_libraries(test_${T_NAME} PRIVATE ${T_DEPS} qm::gtest_main)
  target_include_directories(test_${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  if(WIN32)
    target_link_options(test_${T_NAME} PRIVATE -static)
  endif()
  set(_wrap ${T_WRAP})
  # Not under wine: there the sockets belong to the shared wine server, and a
  # program in a namespace of its own that starts the prefix's services puts
  # the connection table they read in another namespace than the server's
  # sockets, so no connection is listed for as long as that server runs.
  if(T_NETWORK_NAMESPACE AND NOT WIN32)
    list(PREPEND _wrap ${CMAKE_SOURCE_DIR}/tests/support/netns-run)
  endif()
  if(_wrap)
    set_property(TARGET test_${T_NAME} PROPERTY CROSSCOMPILING_EMULATOR ${_wrap} ${CMAKE_CROSSCOMPILING_EMULATOR})
  endif()
  if(WIN32)
    # Starting a wine process costs about a second, so under wine each test
    # program runs whole as one ctest entry.
    add_test(NAME test_${T_NAME} COMMAND test_${T_NAME} WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
    set_tests_properties(test_${T_NAME} PROPERTIES LABELS "${T_NAME};${T_LABELS}" TIMEOUT 600)
    # A namespace does not part wine programs that share a wine server: the
    # sockets belong to the server. So the programs that bind the host's
    # fixed ports in a namespace of their own take turns (those with a
    # display of their own also have a wine server of their own).
    list(FIND T_WRAP "${CMAKE_SOURCE_DIR}/tests/support/lan-netns" _lan)
    if(T_NETWORK_NAMESPACE OR NOT _lan EQUAL -1)
      set_tests_properties(test_${T_NAME} PROPERTIES RESOURCE_LOCK host_ports)
    endif()
  else()
    gtest_discover_tests(test_${T_NAME}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120
      PROPERTIES LABELS ${T_NAME} TIMEOUT 300
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  endif()
endfunction()
