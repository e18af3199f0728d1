// The EGL vendor WebKit's helpers are given, reached as they reach it: through the system's
// libEGL (glvnd), named by the build's vendor file. Run in a child process, since glvnd reads
// the vendor list once per process.
#include <EGL/egl.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/process.h"

namespace corvale {
namespace {

#define REQUIRE(cond)                                               \
  do {                                                              \
    if (!(cond)) {                                                  \
      std::fprintf(stderr, "line %d: %s\n", __LINE__, #cond);       \
      std::_Exit(1);                                                \
    }                                                               \
  } while (0)

struct Egl {
  void* lib = ::dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
  template <class F>
  F get(const char* name) {
    auto* f = reinterpret_cast<F>(::dlsym(lib, name));
    REQUIRE(f != nullptr);
    return f;
  }
};

void drive_vendor() {
  ::setenv("__EGL_VENDOR_LIBRARY_FILENAMES", CORVALE_BUILD_DIR "/lib/corvale_egl_no_gl.json", 1);
  ::unsetenv("__EGL_VENDOR_LIBRARY_DIRS");
  ::unsetenv("EGL_PLATFORM");
  REQUIRE(::chdir("/") == 0);  // the library is found beside its vendor file, not in the working folder
  Egl egl;
  REQUIRE(egl.lib != nullptr);
  auto get_display = egl.get<decltype(&eglGetDisplay)>("eglGetDisplay");
  auto initialize = egl.get<decltype(&eglInitialize)>("eglInitialize");
  auto terminate = egl.get<decltype(&eglTerminate)>("eglTerminate");
  auto error = egl.get<decltype(&eglGetError)>("eglGetError");
  auto query_string = egl.get<decltype(&eglQueryString)>("eglQueryString");
  auto get_configs = egl.get<decltype(&eglGetConfigs)>("eglGetConfigs");
  auto choose_config = egl.get<decltype(&eglChooseConfig)>("eglChooseConfig");
  auto bind_api = egl.get<decltype(&eglBindAPI)>("eglBindAPI");
  auto create_context = egl.get<decltype(&eglCreateContext)>("eglCreateContext");
  auto create_pbuffer = egl.get<decltype(&eglCreatePbufferSurface)>("eglCreatePbufferSurface");
  auto make_current = egl.get<decltype(&eglMakeCurrent)>("eglMakeCurrent");
  auto swap_interval = egl.get<decltype(&eglSwapInterval)>("eglSwapInterval");

  EGLDisplay d = get_display(EGL_DEFAULT_DISPLAY);
  REQUIRE(d != EGL_NO_DISPLAY);  // glvnd loaded the vendor
  EGLint n = -1;
  REQUIRE(!get_configs(d, nullptr, 0, &n));
  REQUIRE(error() == EGL_NOT_INITIALIZED);
  REQUIRE(query_string(d, EGL_VENDOR) == nullptr);
  REQUIRE(error() == EGL_NOT_INITIALIZED);

  EGLint major = 0, minor = 0;
  REQUIRE(initialize(d, &major, &minor));
  REQUIRE(major == 1 && minor == 5);
  REQUIRE(error() == EGL_SUCCESS);
  const char* vendor = query_string(d, EGL_VENDOR);
  REQUIRE(vendor && std::strstr(vendor, "no GL"));
  REQUIRE(get_configs(d, nullptr, 0, &n) && n == 0);
  const EGLint attributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
  n = -1;
  REQUIRE(choose_config(d, attributes, nullptr, 0, &n) && n == 0);
  REQUIRE(!get_configs(d, nullptr, 0, nullptr));
  REQUIRE(error() == EGL_BAD_PARAMETER);
  REQUIRE(error() == EGL_SUCCESS);  // reading the error clears it

  REQUIRE(bind_api(EGL_OPENGL_ES_API));
  REQUIRE(create_context(d, nullptr, EGL_NO_CONTEXT, nullptr) == EGL_NO_CONTEXT);
  REQUIRE(error() == EGL_BAD_CONFIG);
  REQUIRE(create_pbuffer(d, nullptr, nullptr) == EGL_NO_SURFACE);
  REQUIRE(error() == EGL_BAD_CONFIG);
  REQUIRE(make_current(d, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
  REQUIRE(!swap_interval(d, 1));
  REQUIRE(error() == EGL_BAD_CONTEXT);  // no context is current

  // The error is the calling thread's own.
  REQUIRE(create_context(d, nullptr, EGL_NO_CONTEXT, nullptr) == EGL_NO_CONTEXT);
  EGLint other = -1;
  std::thread([&] { other = error(); }).join();
  REQUIRE(other == EGL_SUCCESS);
  REQUIRE(error() == EGL_BAD_CONFIG);

  REQUIRE(terminate(d));
  REQUIRE(!get_configs(d, nullptr, 0, &n));
  REQUIRE(error() == EGL_NOT_INITIALIZED);
  REQUIRE(make_current(d, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));  // releasing still works
  std::_Exit(0);
}

TEST(EglNoGl, ADisplayWithoutConfigurationsAnswersThroughTheSystemsLibEgl) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(drive_vendor(), ::testing::ExitedWithCode(0), "");
}

// It is loaded into WebKit's helpers, which carry no sanitizer runtime nor anything else of ours:
// a sanitized build's copy that needed one aborted them at start.
TEST(EglNoGl, TheVendorNeedsNothingButTheCLibrary) {
  const auto r = testing::run_process({"/usr/bin/readelf", "-d", CORVALE_BUILD_DIR "/lib/libcorvale_egl_no_gl.so"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  int needed = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    ++needed;
    EXPECT_TRUE(line.find("[libc.so.6]") != std::string::npos || line.find("[ld-linux") != std::string::npos) << line;
  }
  EXPECT_GT(needed, 0) << r.out;
}

}  // namespace
}  // namespace corvale
