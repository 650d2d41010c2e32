// UTF-16 <-> UTF-8 for the COM runtime and registry. Unpaired surrogates are kept (encoded as
// three-byte sequences) so that every UTF-16 name converts and converts back unchanged.
#pragma once

#include <string>
#include <string_view>

namespace platform::com::detail {

std::string toUtf8(std::u16string_view text);
std::u16string toUtf16(std::string_view text);

}  // namespace platform::com::detail
