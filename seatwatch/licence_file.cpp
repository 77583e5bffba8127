#include "seatwatch/licence_file.h"

#include "core/license_text.h"
#include "seatwatch/messages.h"

std::optional<std::string> extract_data(const char* licensefile) {
  LicenceRead read = read_licence(licensefile);
  switch (read.status) {
    case LicenceRead::Status::kOk:
      return std::move(read.text);
    case LicenceRead::Status::kTooLarge:
      print_error("License file size must be less than MAX_BUFFER (64000) bytes)!\n");
      return std::nullopt;
    default:
      if (licensefile != nullptr) print_error("License file '%s' not found!\n", licensefile);
      return std::nullopt;
  }
}
