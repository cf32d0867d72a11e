#include "provisioner/provisioner.h"

#include <unistd.h>

namespace velk::provisioner {

Provisioner::Provisioner(ProvisionerPaths paths_in) : Provisioner(std::move(paths_in), ProvisionerConfig::from_env()) {}

Provisioner::Provisioner(ProvisionerPaths paths_in, ProvisionerConfig config_in)
    : paths(std::move(paths_in)), config(std::move(config_in)), effective_uid([] { return ::geteuid(); }) {}

bool Provisioner::running_as_root() const { return effective_uid() == 0; }

}  // namespace velk::provisioner
