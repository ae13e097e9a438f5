#pragma once
// The "being controlled" banner.
namespace banner {

// The keep-on-top flag a banner window reads when it opens; an open banner
// window is moved in or out of the topmost band at once.
void set_keep_on_top(bool on);
bool keep_on_top();

}  // namespace banner
