// libcurl and the two dozen libraries it pulls in cost a few milliseconds at
// every start, before main, although the launcher's window needs no network to
// appear. Here the handful of libcurl functions the program calls are defined
// by name and forward to libcurl, which is loaded on the first call.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>

namespace {

// The pointer types come from libcurl's own declarations, so they match whatever version is installed.
struct Curl {
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_free) free = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_cleanup) url_cleanup = nullptr;
    decltype(&::curl_url_get) url_get = nullptr;
    decltype(&::curl_url_set) url_set = nullptr;
};

// curl_url_get's handle became const in later versions.
template <class>
struct FirstParameter;
template <class R, class First, class... Rest>
struct FirstParameter<R (*)(First, Rest...)> {
    using type = First;
};
using UrlGetHandle = FirstParameter<decltype(&::curl_url_get)>::type;

template <class F>
bool bind(void* library, const char* name, F& target) {
    target = reinterpret_cast<F>(dlsym(library, name));
    return target != nullptr;
}

// All functions or none: a libcurl without one of them counts as missing.
const Curl* curl() {
    static const Curl* loaded = [] {
        void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            std::fprintf(stderr, "libcurl could not be loaded: %s\n", dlerror());
            return static_cast<const Curl*>(nullptr);
        }
        static Curl c;
        const bool complete =
            bind(library, "curl_easy_init", c.easy_init) && bind(library, "curl_easy_setopt", c.easy_setopt) &&
            bind(library, "curl_easy_perform", c.easy_perform) && bind(library, "curl_easy_cleanup", c.easy_cleanup) &&
            bind(library, "curl_easy_strerror", c.easy_strerror) && bind(library, "curl_global_init", c.global_init) &&
            bind(library, "curl_slist_append", c.slist_append) &&
            bind(library, "curl_slist_free_all", c.slist_free_all) && bind(library, "curl_free", c.free) &&
            bind(library, "curl_url", c.url) && bind(library, "curl_url_cleanup", c.url_cleanup) &&
            bind(library, "curl_url_get", c.url_get) && bind(library, "curl_url_set", c.url_set);
        if (!complete) {
            std::fprintf(stderr, "libcurl could not be loaded: a function is missing\n");
            return static_cast<const Curl*>(nullptr);
        }
        return static_cast<const Curl*>(&c);
    }();
    return loaded;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) { return curl() ? curl()->global_init(flags) : CURLE_FAILED_INIT; }

CURL* curl_easy_init() { return curl() ? curl()->easy_init() : nullptr; }

// The value's type follows from the option's number, as libcurl itself reads it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    if (!curl()) return CURLE_FAILED_INIT;
    std::va_list values;
    va_start(values, option);
    CURLcode code;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        code = curl()->easy_setopt(handle, option, va_arg(values, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        code = curl()->easy_setopt(handle, option, va_arg(values, void*));
    else if (option < CURLOPTTYPE_OFF_T)
        code = curl()->easy_setopt(handle, option, va_arg(values, void (*)()));
    else if (option < CURLOPTTYPE_BLOB)
        code = curl()->easy_setopt(handle, option, va_arg(values, curl_off_t));
    else
        code = curl()->easy_setopt(handle, option, va_arg(values, void*));
    va_end(values);
    return code;
}

CURLcode curl_easy_perform(CURL* handle) { return curl() ? curl()->easy_perform(handle) : CURLE_FAILED_INIT; }

void curl_easy_cleanup(CURL* handle) {
    if (curl()) curl()->easy_cleanup(handle);
}

const char* curl_easy_strerror(CURLcode code) {
    return curl() ? curl()->easy_strerror(code) : "libcurl could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    return curl() ? curl()->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    if (curl()) curl()->slist_free_all(list);
}

void curl_free(void* p) {
    if (curl()) curl()->free(p);
}

CURLU* curl_url() { return curl() ? curl()->url() : nullptr; }

void curl_url_cleanup(CURLU* url) {
    if (curl()) curl()->url_cleanup(url);
}

CURLUcode curl_url_get(UrlGetHandle url, CURLUPart part, char** value, unsigned int flags) {
    return curl() ? curl()->url_get(url, part, value, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* value, unsigned int flags) {
    return curl() ? curl()->url_set(url, part, value, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
