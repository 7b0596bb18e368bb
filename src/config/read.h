#pragma once
// Reading a parsed TOML document into the configuration records. Internal to the
// configuration reader: include it only from .cpp files.
#include "config/config.h"
#include "config/toml_reader.h"

namespace zarv_daemon::config {

toml_reader::Read<Config> read_config(const toml::table& document);

}  // namespace zarv_daemon::config
