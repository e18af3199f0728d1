// An EGL vendor for libglvnd whose displays offer no configuration at all, loaded into WebKit's
// helper processes in place of the system's driver (desktop_display_linux.cpp points
// __EGL_VENDOR_LIBRARY_FILENAMES at it). The pages are painted in software, but the web process
// will not start without an EGL display, and the system's vendor answers that by loading the GPU
// or software rasteriser driver with its LLVM: some 30 MB in a process that never draws with GL.
// Here a display initialises (EGL 1.5, no extensions), lists no configurations, and every context
// or surface asked of it fails as on a display that supports none, so WebKit keeps to software.
//
// A library of its own with no dependency but libc: glvnd opens it in processes we do not own.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <glvnd/libeglabi.h>

#include <atomic>
#include <cstring>

namespace {

const __EGLapiExports* glvnd = nullptr;
thread_local EGLint last_error = EGL_SUCCESS;

// The one display, whatever platform or native display it is asked for.
int display_object = 0;
EGLDisplay const kDisplay = &display_object;

void set_error(EGLint e) {
  last_error = e;
  glvnd->setEGLError(e);
}

EGLBoolean failed(EGLint e) {
  set_error(e);
  return EGL_FALSE;
}

EGLBoolean succeeded() {
  set_error(EGL_SUCCESS);
  return EGL_TRUE;
}

// Set by eglInitialize, cleared by eglTerminate; any thread may ask.
std::atomic<bool> initialised{false};

bool ours(EGLDisplay d) { return d == kDisplay; }

// What a call on `d` fails with before it looks at its other arguments, or EGL_SUCCESS.
EGLint display_error(EGLDisplay d) {
  if (!ours(d)) return EGL_BAD_DISPLAY;
  return initialised.load() ? EGL_SUCCESS : EGL_NOT_INITIALIZED;
}

EGLint get_error() {
  const EGLint e = last_error;
  last_error = EGL_SUCCESS;
  return e;
}

EGLBoolean initialize(EGLDisplay d, EGLint* major, EGLint* minor) {
  if (!ours(d)) return failed(EGL_BAD_DISPLAY);
  initialised = true;
  if (major) *major = 1;
  if (minor) *minor = 5;
  return succeeded();
}

EGLBoolean terminate(EGLDisplay d) {
  if (!ours(d)) return failed(EGL_BAD_DISPLAY);
  initialised = false;
  return succeeded();
}

const char* query_string(EGLDisplay d, EGLint name) {
  if (const EGLint e = display_error(d); e != EGL_SUCCESS) {
    set_error(e);
    return nullptr;
  }
  switch (name) {
    case EGL_VENDOR: set_error(EGL_SUCCESS); return "Corvale (no GL)";
    case EGL_VERSION: set_error(EGL_SUCCESS); return "1.5";
    case EGL_EXTENSIONS: set_error(EGL_SUCCESS); return "";
    case EGL_CLIENT_APIS: set_error(EGL_SUCCESS); return "OpenGL_ES";
    default: set_error(EGL_BAD_PARAMETER); return nullptr;
  }
}

// Fails with the display's error if it has one, else with `e`: no handle a caller can hold was
// made here (no config, context, surface, sync or image).
EGLBoolean failed_on(EGLDisplay d, EGLint e) {
  const EGLint first = display_error(d);
  return failed(first != EGL_SUCCESS ? first : e);
}

EGLBoolean no_configs(EGLDisplay d, EGLint* count) {
  if (const EGLint e = display_error(d); e != EGL_SUCCESS) return failed(e);
  if (!count) return failed(EGL_BAD_PARAMETER);
  *count = 0;
  return succeeded();
}

EGLBoolean get_configs(EGLDisplay d, EGLConfig*, EGLint, EGLint* count) { return no_configs(d, count); }

EGLBoolean choose_config(EGLDisplay d, const EGLint*, EGLConfig*, EGLint, EGLint* count) {
  return no_configs(d, count);
}

EGLBoolean get_config_attrib(EGLDisplay d, EGLConfig, EGLint, EGLint*) { return failed_on(d, EGL_BAD_CONFIG); }

EGLContext create_context(EGLDisplay d, EGLConfig, EGLContext, const EGLint*) {
  failed_on(d, EGL_BAD_CONFIG);
  return EGL_NO_CONTEXT;
}

EGLSurface no_surface(EGLDisplay d) {
  failed_on(d, EGL_BAD_CONFIG);
  return EGL_NO_SURFACE;
}

EGLSurface create_window_surface(EGLDisplay d, EGLConfig, EGLNativeWindowType, const EGLint*) {
  return no_surface(d);
}
EGLSurface create_pixmap_surface(EGLDisplay d, EGLConfig, EGLNativePixmapType, const EGLint*) {
  return no_surface(d);
}
EGLSurface create_pbuffer_surface(EGLDisplay d, EGLConfig, const EGLint*) { return no_surface(d); }
EGLSurface create_pbuffer_from_client_buffer(EGLDisplay d, EGLenum, EGLClientBuffer, EGLConfig, const EGLint*) {
  return no_surface(d);
}
EGLSurface create_platform_window_surface(EGLDisplay d, EGLConfig, void*, const EGLAttrib*) { return no_surface(d); }
EGLSurface create_platform_pixmap_surface(EGLDisplay d, EGLConfig, void*, const EGLAttrib*) { return no_surface(d); }

EGLBoolean on_context(EGLDisplay d, EGLContext) { return failed_on(d, EGL_BAD_CONTEXT); }
EGLBoolean query_context(EGLDisplay d, EGLContext c, EGLint, EGLint*) { return on_context(d, c); }

EGLBoolean on_surface(EGLDisplay d, EGLSurface) { return failed_on(d, EGL_BAD_SURFACE); }
EGLBoolean query_surface(EGLDisplay d, EGLSurface s, EGLint, EGLint*) { return on_surface(d, s); }
EGLBoolean surface_attrib(EGLDisplay d, EGLSurface s, EGLint, EGLint) { return on_surface(d, s); }
EGLBoolean tex_image(EGLDisplay d, EGLSurface s, EGLint) { return on_surface(d, s); }
EGLBoolean copy_buffers(EGLDisplay d, EGLSurface s, EGLNativePixmapType) { return on_surface(d, s); }
// No context is ever current on this thread.
EGLBoolean swap_interval(EGLDisplay d, EGLint) { return failed_on(d, EGL_BAD_CONTEXT); }

// Releasing nothing succeeds, even on a display not initialised: only "no context" can be made
// current.
EGLBoolean make_current(EGLDisplay d, EGLSurface draw, EGLSurface read, EGLContext c) {
  if (!ours(d)) return failed(EGL_BAD_DISPLAY);
  if (c == EGL_NO_CONTEXT && draw == EGL_NO_SURFACE && read == EGL_NO_SURFACE) return succeeded();
  return failed_on(d, c == EGL_NO_CONTEXT ? EGL_BAD_MATCH : EGL_BAD_CONTEXT);
}

EGLBoolean nothing_to_wait_for() { return succeeded(); }
EGLBoolean wait_native(EGLint) { return succeeded(); }

// A client API can be named (WebKit binds OpenGL ES before it asks for configurations), but no
// configuration offers it.
EGLBoolean bind_api(EGLenum api) {
  if (api == EGL_OPENGL_ES_API) return succeeded();
  return failed(EGL_BAD_PARAMETER);
}

EGLSync create_sync(EGLDisplay d, EGLenum, const EGLAttrib*) {
  failed_on(d, EGL_BAD_MATCH);
  return EGL_NO_SYNC;
}
EGLBoolean on_sync(EGLDisplay d) { return failed_on(d, EGL_BAD_PARAMETER); }
EGLBoolean destroy_sync(EGLDisplay d, EGLSync) { return on_sync(d); }
EGLint client_wait_sync(EGLDisplay d, EGLSync, EGLint, EGLTime) { return on_sync(d); }
EGLBoolean get_sync_attrib(EGLDisplay d, EGLSync, EGLint, EGLAttrib*) { return on_sync(d); }
EGLBoolean wait_sync(EGLDisplay d, EGLSync, EGLint) { return on_sync(d); }

EGLImage create_image(EGLDisplay d, EGLContext, EGLenum, EGLClientBuffer, const EGLAttrib*) {
  failed_on(d, EGL_BAD_PARAMETER);
  return EGL_NO_IMAGE;
}
EGLBoolean destroy_image(EGLDisplay d, EGLImage) { return failed_on(d, EGL_BAD_PARAMETER); }

struct Entry {
  const char* name;
  void* function;
};

template <typename F>
void* fn(F* f) {
  return reinterpret_cast<void*>(f);
}

// glvnd asks for every EGL 1.5 entry point a vendor must have when it loads one.
const Entry kEntries[] = {
    {"eglGetError", fn(get_error)},
    {"eglInitialize", fn(initialize)},
    {"eglTerminate", fn(terminate)},
    {"eglQueryString", fn(query_string)},
    {"eglGetConfigs", fn(get_configs)},
    {"eglChooseConfig", fn(choose_config)},
    {"eglGetConfigAttrib", fn(get_config_attrib)},
    {"eglCreateContext", fn(create_context)},
    {"eglDestroyContext", fn(on_context)},
    {"eglQueryContext", fn(query_context)},
    {"eglMakeCurrent", fn(make_current)},
    {"eglCreateWindowSurface", fn(create_window_surface)},
    {"eglCreatePixmapSurface", fn(create_pixmap_surface)},
    {"eglCreatePbufferSurface", fn(create_pbuffer_surface)},
    {"eglCreatePbufferFromClientBuffer", fn(create_pbuffer_from_client_buffer)},
    {"eglCreatePlatformWindowSurface", fn(create_platform_window_surface)},
    {"eglCreatePlatformPixmapSurface", fn(create_platform_pixmap_surface)},
    {"eglDestroySurface", fn(on_surface)},
    {"eglQuerySurface", fn(query_surface)},
    {"eglSurfaceAttrib", fn(surface_attrib)},
    {"eglBindTexImage", fn(tex_image)},
    {"eglReleaseTexImage", fn(tex_image)},
    {"eglCopyBuffers", fn(copy_buffers)},
    {"eglSwapBuffers", fn(on_surface)},
    {"eglSwapInterval", fn(swap_interval)},
    {"eglWaitGL", fn(nothing_to_wait_for)},
    {"eglWaitClient", fn(nothing_to_wait_for)},
    {"eglWaitNative", fn(wait_native)},
    {"eglReleaseThread", fn(nothing_to_wait_for)},
    {"eglBindAPI", fn(bind_api)},
    {"eglCreateSync", fn(create_sync)},
    {"eglDestroySync", fn(destroy_sync)},
    {"eglClientWaitSync", fn(client_wait_sync)},
    {"eglGetSyncAttrib", fn(get_sync_attrib)},
    {"eglWaitSync", fn(wait_sync)},
    {"eglCreateImage", fn(create_image)},
    {"eglDestroyImage", fn(destroy_image)},
};

EGLDisplay get_platform_display(EGLenum, void*, const EGLAttrib*) { return kDisplay; }

EGLBoolean get_supports_api(EGLenum api) { return api == EGL_OPENGL_ES_API; }

// The platforms WebKit and GTK may ask for, so that whichever they choose reaches this vendor.
const char* get_vendor_string(int name) {
  if (name == __EGL_VENDOR_STRING_PLATFORM_EXTENSIONS)
    return "EGL_EXT_platform_base EGL_KHR_platform_x11 EGL_EXT_platform_x11 EGL_KHR_platform_wayland "
           "EGL_EXT_platform_wayland EGL_KHR_platform_gbm EGL_MESA_platform_gbm EGL_MESA_platform_surfaceless";
  return nullptr;
}

void* get_proc_address(const char* name) {
  for (const auto& e : kEntries)
    if (std::strcmp(e.name, name) == 0) return e.function;
  return nullptr;
}

// No extension functions, so nothing to dispatch.
void* get_dispatch_address(const char*) { return nullptr; }
void set_dispatch_index(const char*, int) {}

}  // namespace

extern "C" __attribute__((visibility("default"))) EGLBoolean __egl_Main(uint32_t version,
                                                                        const __EGLapiExports* exports,
                                                                        __EGLvendorInfo*, __EGLapiImports* imports) {
  if (EGL_VENDOR_ABI_GET_MAJOR_VERSION(version) != EGL_VENDOR_ABI_MAJOR_VERSION) return EGL_FALSE;
  glvnd = exports;
  imports->getPlatformDisplay = get_platform_display;
  imports->getSupportsAPI = get_supports_api;
  imports->getVendorString = get_vendor_string;
  imports->getProcAddress = get_proc_address;
  imports->getDispatchAddress = get_dispatch_address;
  imports->setDispatchIndex = set_dispatch_index;
  return EGL_TRUE;
}
