// libwebp's mux and demux libraries are delivered with seatwatch though it
// never calls them: prove that the delivered files load and export the four
// function families, and that they are the version the build found.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

class Library {
 public:
  explicit Library(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
  ~Library() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  void* symbol(const char* name) const { return dlsym(handle_, name); }

 private:
  void* handle_;
};

// libwebp's packed version number, 0xMMmmpp, for a text such as "1.2.4".
int packed_version(const std::string& text) {
  int packed = 0;
  const char* at = text.c_str();
  for (int part = 0; part < 3; ++part) {
    char* end = nullptr;
    const long value = std::strtol(at, &end, 10);
    if (end == at || value < 0 || value > 255 || *end != (part < 2 ? '.' : '\0')) return -1;
    packed = (packed << 8) | static_cast<int>(value);
    at = end + 1;
  }
  return packed;
}

void expect_exports(const Library& library, std::initializer_list<const char*> names) {
  for (const char* name : names) EXPECT_NE(nullptr, library.symbol(name)) << name;
}

TEST(WebpDelivered, MuxLibraryLoadsWithMuxAndAnimEncoder) {
  const Library mux(WEBPMUX_PATH);
  ASSERT_TRUE(mux.loaded()) << WEBPMUX_PATH << ": " << dlerror();
  // Entry points behind the header's inline wrappers, such as WebPMuxNew.
  expect_exports(mux, {"WebPNewInternal", "WebPMuxCreateInternal", "WebPMuxDelete",
                       "WebPMuxSetImage", "WebPMuxPushFrame", "WebPMuxAssemble",
                       "WebPAnimEncoderOptionsInitInternal", "WebPAnimEncoderNewInternal",
                       "WebPAnimEncoderAdd", "WebPAnimEncoderAssemble", "WebPAnimEncoderDelete"});
  const auto version = reinterpret_cast<int (*)()>(mux.symbol("WebPGetMuxVersion"));
  ASSERT_NE(nullptr, version);
  EXPECT_EQ(packed_version(WEBP_VERSION), version());
}

TEST(WebpDelivered, DemuxLibraryLoadsWithDemuxAndAnimDecoder) {
  const Library demux(WEBPDEMUX_PATH);
  ASSERT_TRUE(demux.loaded()) << WEBPDEMUX_PATH << ": " << dlerror();
  expect_exports(demux, {"WebPDemuxInternal", "WebPDemuxGetFrame", "WebPDemuxDelete",
                         "WebPAnimDecoderOptionsInitInternal", "WebPAnimDecoderNewInternal",
                         "WebPAnimDecoderGetNext", "WebPAnimDecoderDelete"});
  const auto version = reinterpret_cast<int (*)()>(demux.symbol("WebPGetDemuxVersion"));
  ASSERT_NE(nullptr, version);
  EXPECT_EQ(packed_version(WEBP_VERSION), version());
}

}  // namespace
