#include "classroom/container_exec.hpp"

#include "classroom/container_names.hpp"

namespace classroom {

base::error inContainer(bridge::timeLimit limit, std::vector<std::string> command,
                        const bridge::progressTick& tick) {
  command.insert(command.begin(), {"exec", kContainer});
  return bridge::run(limit, kPodman, command, tick).err;
}

}  // namespace classroom
