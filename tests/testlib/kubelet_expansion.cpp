#include "testlib/kubelet_expansion.h"

namespace testlib {

std::string KubeletExpand(std::string_view value, const std::map<std::string, std::string, std::less<>>& defined) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '$' || i + 1 == value.size()) {
      out += value[i];
    } else if (value[i + 1] == '$') {
      out += '$';
      ++i;
    } else if (const std::size_t close = value.find(')', i + 2); value[i + 1] == '(' && close != value.npos) {
      const auto found = defined.find(value.substr(i + 2, close - i - 2));
      out += found != defined.end() ? std::string_view(found->second) : value.substr(i, close - i + 1);
      i = close;
    } else {
      out += '$';
    }
  }
  return out;
}

}  // namespace testlib
