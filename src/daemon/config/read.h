#pragma once
// Reading a parsed TOML document into the configuration records. Internal to the
// configuration reader: include it only from .cpp files.
#include "daemon/config/config.h"
#include "daemon/config/toml_reader.h"

namespace zarv_daemon::config {

toml_reader::Read<Config> read_config(const toml::table& document);

}  // namespace zarv_daemon::config
