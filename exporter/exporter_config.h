#ifndef SEATWATCH_EXPORTER_CONFIG_H_
#define SEATWATCH_EXPORTER_CONFIG_H_

// seatwatch-exporter's configuration: the licences it watches, by name.

#include <optional>
#include <string>
#include <vector>

struct ExporterLicence {
  std::string name;  // letters, digits, "_", "." and "-"
  std::string path;  // absolute: a relative one is taken from the file's folder
  std::optional<std::string> port;  // connect here instead of the file's port
  std::vector<std::string> expect;  // what every report must contain
};

struct ExporterConfig {
  std::vector<ExporterLicence> licences;  // in the file's order

  const ExporterLicence* find(const std::string& name) const;
};

// The configuration in `text`, read from the file `path`; or, in `error`,
// what is wrong, as "FILE:LINE: KEY: reason".
std::optional<ExporterConfig> parse_exporter_config(const std::string& text,
                                                    const std::string& path, std::string& error);

// The same, read from the file.
std::optional<ExporterConfig> load_exporter_config(const std::string& path, std::string& error);

#endif  // SEATWATCH_EXPORTER_CONFIG_H_
