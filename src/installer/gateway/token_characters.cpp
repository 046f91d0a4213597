#include "installer/gateway/token_characters.h"

#include <string>

namespace installer {

support::Status CheckTokenCharacters(std::string_view token) {
  for (std::size_t i = 0; i < token.size(); ++i) {
    const auto byte = static_cast<unsigned char>(token[i]);
    // Bytes of multi-byte UTF-8 sequences are 0x80 and above: a header may
    // carry them, and the manifest's UTF-8 check judges them.
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
      return support::Error("gateway token holds a control character (at byte " + std::to_string(i + 1) +
                            "), which no container's environment or HTTP header can carry");
    }
  }
  return std::nullopt;
}

}  // namespace installer
