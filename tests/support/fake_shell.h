#pragma once

#include <algorithm>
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

  int run() override { return 0; }
  void exit(int) override {}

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

private:
  mutable std::mutex mutex_;
  bool fail_next_build_ = false;
  std::vector<std::string> open_;
  std::vector<shell::WindowSettings> built_;
  int destroy_calls_ = 0;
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
