#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace zorvat::testing {

// A window on the display that DISPLAY names, found and driven the way a person at the keyboard
// would reach it: xdotool to find, activate and type into it, ImageMagick's import to look at it.

// An 8-bit colour on the screen.
struct Rgb {
  std::uint8_t red;
  std::uint8_t green;
  std::uint8_t blue;
};

// The first visible window whose title matches the regular expression `title`, once one shows;
// empty when none has shown by `deadline`.
[[nodiscard]] std::string wait_for_window(std::string_view title, std::chrono::steady_clock::time_point deadline);

// Waits until no visible window's title matches `title`; false when one still shows at `deadline`.
[[nodiscard]] bool wait_for_no_window(std::string_view title, std::chrono::steady_clock::time_point deadline);

// Raises the window and gives it the keyboard focus, once the window manager has done so.
void activate_window(const std::string& window);

// Types `text` into the window with the keyboard focus, a key every 40 ms.
void type_text(const std::string& text);

// Presses and releases the named keys ("Return", "alt+F4") one after the other.
void press_keys(std::initializer_list<std::string> keys);

// Waits until at least `pixels` pixels of the window show `colour` (each channel within 3);
// false when the window has not shown it by `deadline`.
[[nodiscard]] bool wait_for_colour(const std::string& window, Rgb colour, int pixels,
                                   std::chrono::steady_clock::time_point deadline);

}  // namespace zorvat::testing
