#include "support/x_window.h"

#include <cstdlib>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "support/run_command.h"

namespace zorvat::testing {
namespace {

using namespace std::chrono_literals;

// The visible windows whose title matches, or no value when xdotool could not tell: a window that
// goes while xdotool looks at it fails the search with BadWindow, and the next look is a fresh one.
std::optional<std::vector<std::string>> shown(std::string_view title) {
  const auto search = run_command({"xdotool", "search", "--onlyvisible", "--name", std::string(title)}, query_limit);
  std::vector<std::string> windows;
  std::istringstream lines(search.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    windows.push_back(line);
  }
  return windows;
}

// How many pixels of a binary PPM image (P6, 8 bits a channel) show `colour`, each channel within 3.
int pixels_showing(const std::string& image, Rgb colour) {
  std::istringstream header(image);
  std::string magic;
  int width = 0;
  int height = 0;
  int maximum = 0;
  header >> magic >> width >> height >> maximum;
  if (!header || magic != "P6" || maximum != 255) {
    return 0;
  }
  // One blank ends the header.
  const auto body = static_cast<std::size_t>(header.tellg()) + 1;
  const auto near = [](char seen, std::uint8_t wanted) {
    return std::abs(static_cast<int>(static_cast<unsigned char>(seen)) - wanted) <= 3;
  };
  int count = 0;
  for (std::size_t at = body; at + 3 <= image.size(); at += 3) {
    if (near(image[at], colour.red) && near(image[at + 1], colour.green) && near(image[at + 2], colour.blue)) {
      ++count;
    }
  }
  return count;
}

}  // namespace

std::string wait_for_window(std::string_view title, std::chrono::steady_clock::time_point deadline) {
  while (std::chrono::steady_clock::now() < deadline) {
    if (const auto windows = shown(title); windows && !windows->empty()) {
      return windows->front();
    }
    std::this_thread::sleep_for(50ms);
  }
  return {};
}

bool wait_for_no_window(std::string_view title, std::chrono::steady_clock::time_point deadline) {
  while (std::chrono::steady_clock::now() < deadline) {
    if (const auto windows = shown(title); windows && windows->empty()) {
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void activate_window(const std::string& window) { (void)run_program({"xdotool", "windowactivate", "--sync", window}); }

void type_text(const std::string& text) { (void)run_program({"xdotool", "type", "--delay", "40", text}); }

void press_keys(std::initializer_list<std::string> keys) {
  std::vector<std::string> command{"xdotool", "key"};
  command.insert(command.end(), keys);
  (void)run_program(command);
}

bool wait_for_colour(const std::string& window, Rgb colour, int pixels,
                     std::chrono::steady_clock::time_point deadline) {
  while (std::chrono::steady_clock::now() < deadline) {
    if (pixels_showing(run_program({"import", "-window", window, "-depth", "8", "ppm:-"}, query_limit), colour) >=
        pixels) {
      return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

}  // namespace zorvat::testing
