#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace zorvat::testing {

// A shell without a display: its "main thread" is whichever thread posts work, and windows are
// entries in a list. A build can be made to fail; building a label that is open fails like the
// real shell does.
class FakeShell final : public shell::Shell {
public:
  void post_to_main(std::move_only_function<void()> work) override { work(); }

  std::expected<void, std::string> create_window(const shell::WindowSettings& settings) override {
    std::function<void(const shell::WindowSettings&)> built_hook;
    {
      std::lock_guard lock(mutex_);
      if (fail_next_build_) {
        fail_next_build_ = false;
        return std::unexpected(std::string("the display went away"));
      }
      if (std::ranges::find(open_, settings.label) != open_.end()) {
        return std::unexpected("a window labelled " + settings.label + " is already open");
      }
      open_.push_back(settings.label);
      built_.push_back(settings);
      built_hook = built_hook_;
    }
    if (built_hook) {
      built_hook(settings);
    }
    return {};
  }

  void destroy_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    std::erase(open_, label);
    ++destroy_calls_;
  }

  bool has_window(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    return std::ranges::find(open_, label) != open_.end();
  }

  std::expected<void, std::string> add_tray(shell::TraySettings settings) override {
    std::lock_guard lock(mutex_);
    trays_.push_back(std::move(settings));
    return {};
  }

  void reveal_file(const std::filesystem::path& file) override {
    std::lock_guard lock(mutex_);
    revealed_.push_back(file);
  }

  // Chooses the entry `item_id` in the menu of the tray item that was added first.
  void choose_in_tray(std::string_view item_id) {
    shell::MenuEventHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = trays_.at(0).on_menu_event;
    }
    handler(*this, item_id);
  }

  // Runs after every window that is built, outside the shell's lock: the page of a window that
  // acts as soon as it is shown.
  void on_window_built(std::function<void(const shell::WindowSettings&)> hook) {
    std::lock_guard lock(mutex_);
    built_hook_ = std::move(hook);
  }

  void fail_next_build() {
    std::lock_guard lock(mutex_);
    fail_next_build_ = true;
  }
  [[nodiscard]] std::vector<shell::WindowSettings> built() const {
    std::lock_guard lock(mutex_);
    return built_;
  }
  [[nodiscard]] int destroy_calls() const {
    std::lock_guard lock(mutex_);
    return destroy_calls_;
  }
  [[nodiscard]] std::vector<shell::TraySettings> trays() const {
    std::lock_guard lock(mutex_);
    return trays_;
  }
  [[nodiscard]] std::vector<std::filesystem::path> revealed() const {
    std::lock_guard lock(mutex_);
    return revealed_;
  }
  // How often the loop was told to stop: exit requests that were not prevented.
  [[nodiscard]] int stops() const {
    std::lock_guard lock(mutex_);
    return stops_;
  }

  using Shell::last_window_closed;

protected:
  // There is no loop to turn: `run` starts the hook and returns at once.
  void run_loop() override {}
  void stop_loop() override {
    std::lock_guard lock(mutex_);
    ++stops_;
  }

private:
  mutable std::mutex mutex_;
  bool fail_next_build_ = false;
  std::function<void(const shell::WindowSettings&)> built_hook_;
  std::vector<std::string> open_;
  std::vector<shell::WindowSettings> built_;
  int destroy_calls_ = 0;
  std::vector<shell::TraySettings> trays_;
  std::vector<std::filesystem::path> revealed_;
  int stops_ = 0;
};

// What became of one fake invocation.
struct InvocationOutcome {
  std::mutex mutex;
  bool resolved = false;
  std::optional<std::string> rejected;

  [[nodiscard]] bool answered() {
    std::lock_guard lock(mutex);
    return resolved || rejected.has_value();
  }
};

// Page-side arguments: a name with a string value, or with std::nullopt for a value of another type.
using FakeArgs = std::map<std::string, std::optional<std::string>, std::less<>>;

class FakeInvocationBackend final : public shell::Invocation::Backend {
public:
  FakeInvocationBackend(FakeArgs args, std::shared_ptr<InvocationOutcome> outcome)
      : args_(std::move(args)), outcome_(std::move(outcome)) {}

  bool read_string_arg(std::string_view name, const std::function<void(std::string_view)>& use) override {
    const auto found = args_.find(name);
    if (found == args_.end() || !found->second) {
      return false;
    }
    use(*found->second);
    return true;
  }
  void resolve() override {
    std::lock_guard lock(outcome_->mutex);
    outcome_->resolved = true;
  }
  void reject(std::string_view message) override {
    std::lock_guard lock(outcome_->mutex);
    outcome_->rejected = std::string(message);
  }

private:
  FakeArgs args_;
  std::shared_ptr<InvocationOutcome> outcome_;
};

inline shell::Invocation fake_invocation(shell::Shell& shell, std::string command, FakeArgs args,
                                         std::shared_ptr<InvocationOutcome> outcome) {
  return shell::Invocation(shell, std::move(command),
                           std::make_unique<FakeInvocationBackend>(std::move(args), std::move(outcome)));
}

}  // namespace zorvat::testing
