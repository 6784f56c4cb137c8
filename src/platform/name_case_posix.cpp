#include <locale.h>
#include <wctype.h>

#include "platform/name_case.h"
#include "support/utf8.h"

namespace velmora::platform {

namespace {

// The locale whose case mapping folds names: "C.UTF-8", or "C" (ASCII letters) without it.
locale_t folding_locale() {
  static const locale_t locale = [] {
    locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return utf8 != static_cast<locale_t>(nullptr)
               ? utf8
               : ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  return locale;
}

bool one_unit(char32_t code) {
  return code < 0x10000 && (code < 0xD800 || code > 0xDFFF);
}

}  // namespace

std::string fold_name_case(std::string_view name) {
  const locale_t locale = folding_locale();
  std::string folded;
  folded.reserve(name.size());
  for (const char32_t code : support::code_points(name)) {
    // A character beyond the Basic Multilingual Plane (two UTF-16 units) keeps its case, and so
    // does one whose upper case would be.
    char32_t upper = code;
    if (one_unit(code) && locale != static_cast<locale_t>(nullptr)) {
      upper = static_cast<char32_t>(::towupper_l(static_cast<wint_t>(code), locale));
    }
    support::append_utf8(folded, one_unit(upper) ? upper : code);
  }
  return folded;
}

}  // namespace velmora::platform
