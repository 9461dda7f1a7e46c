#include "util/executable_path.h"

namespace zorvat {

std::optional<std::filesystem::path> executable_path() { return std::nullopt; }

}  // namespace zorvat
