// libwebp's mux and demux libraries are delivered with seatwatch though it
// never calls them: prove that the delivered files load and export the four
// function families, and that they are the version the build found.

#include <dlfcn.h>
#include <gtest/gtest.h>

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
  int major = 0, minor = 0, patch = 0;
  if (std::sscanf(text.c_str(), "%d.%d.%d", &major, &minor, &patch) != 3) return -1;
  return (major << 16) | (minor << 8) | patch;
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
