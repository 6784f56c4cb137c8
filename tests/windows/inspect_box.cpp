// Finds a message box by its caption for the whole-program runs: waits up to 60 s for a dialog
// window with the caption given as the argument, then prints its X11 window id, the number of
// its buttons and its texts (UTF-8, one "text=" line each, line breaks as "\n"). Exit status 0
// when found, 1 when not.

#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/process.h"
#include "platform/win32.h"

namespace {

using velmora::platform::win32::narrow_lossy;
using velmora::platform::win32::widen;

struct Box {
  int buttons = 0;
  std::vector<std::wstring> texts;
};

BOOL CALLBACK collect(HWND child, LPARAM data) {
  auto* box = reinterpret_cast<Box*>(data);
  wchar_t class_name[64] = {};
  ::GetClassNameW(child, class_name, 64);
  wchar_t text[4096] = {};
  ::GetWindowTextW(child, text, 4096);
  if (std::wstring_view(class_name) == L"Button") ++box->buttons;
  if (std::wstring_view(class_name) == L"Static" && text[0] != L'\0') box->texts.push_back(text);
  return TRUE;
}

}  // namespace

int main() {
  const std::vector<std::string> args = velmora::platform::process_arguments();
  if (args.size() != 2) return 2;
  HWND window = nullptr;
  for (int i = 0; i < 600 && window == nullptr; ++i) {
    window = ::FindWindowW(L"#32770", widen(args[1]).c_str());
    if (window == nullptr) ::Sleep(100);
  }
  if (window == nullptr) return 1;
  // The box exists before it is complete: the system removes the buttons it does not need before
  // it shows the box.
  for (int i = 0; i < 100 && !::IsWindowVisible(window); ++i) ::Sleep(50);
  Box box;
  ::EnumChildWindows(window, collect, reinterpret_cast<LPARAM>(&box));
  auto x11 = reinterpret_cast<ULONG_PTR>(::GetPropW(window, L"__wine_x11_whole_window"));
  std::string out =
      "x11=" + std::to_string(x11) + "\nbuttons=" + std::to_string(box.buttons) + "\n";
  for (const std::wstring& text : box.texts) {
    std::string line;
    for (char c : narrow_lossy(text)) {
      if (c == '\n')
        line += "\\n";
      else if (c != '\r')
        line += c;
    }
    out += "text=" + line + "\n";
  }
  velmora::platform::write_stdout(out);
  return 0;
}
