# Read by ctest after the session tests are listed. The still-screen test
# judges each change against the product's 0.4 s, and with a dozen browsers,
# hosts and Wine programs of other tests beside it on a loaded machine the
# capture loop and the browser wait for a core longer than that: it runs
# alone.
set_tests_properties("ChromiumViewer.SolidColoursAndChangesAfterStillTimeShowAsDrawnAndAtOnce" PROPERTIES RUN_SERIAL TRUE)
