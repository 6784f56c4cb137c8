#include "support/datetime.h"

namespace velmora::support {

std::string_view describe(ParseError error) {
  switch (error) {
    case ParseError::OutOfRange: return "input is out of range";
    case ParseError::Impossible: return "no possible date and time matching input";
    case ParseError::NotEnough: return "input is not enough for unique date and time";
    case ParseError::Invalid: return "input contains invalid characters";
    case ParseError::TooShort: return "premature end of input";
    case ParseError::TooLong: return "trailing input";
    case ParseError::BadFormat: return "bad or unsupported format string";
  }
  return "bad or unsupported format string";
}

std::string_view name_of(ParseError error) {
  switch (error) {
    case ParseError::OutOfRange: return "OutOfRange";
    case ParseError::Impossible: return "Impossible";
    case ParseError::NotEnough: return "NotEnough";
    case ParseError::Invalid: return "Invalid";
    case ParseError::TooShort: return "TooShort";
    case ParseError::TooLong: return "TooLong";
    case ParseError::BadFormat: return "BadFormat";
  }
  return "BadFormat";
}

}  // namespace velmora::support
