#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace testlib {

// A literal env value as the kubelet expands it: $$ becomes $, $(NAME) the
// value of a variable defined before it in the container (as written when
// there is none); any other $ stands. differential.kubectl_yaml checks the
// rendering against the kubelet's own expansion code; this is the model the
// other suites read values with.
std::string KubeletExpand(std::string_view value, const std::map<std::string, std::string, std::less<>>& defined);

}  // namespace testlib
