// libFuzzer target for line parsing under the usual formats of each language: no line crashes
// Parse or its normalisation, and every record's status reads without a crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "internal/accesslog/accesslog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvarine::accesslog;
  static const std::vector<Format> formats = [] {
    std::vector<Format> v;
    v.push_back(*Compile("apache", "%h %l %u %t \"%r\" %>s %b \"%{Referer}i\" \"%{User-Agent}i\" %D %T"));
    v.push_back(*Compile("tomcat", "%a %{X-Forwarded-For}i %t %m %U %q %H %s %B %D"));
    v.push_back(*Compile("nginx",
                         "$remote_addr - $remote_user [$time_local] \"$request\" $status $body_bytes_sent "
                         "\"$http_referer\" \"$http_user_agent\" $request_time $time_iso8601 $request_uri"));
    v.push_back(*Compile("iis", "date time s-ip cs-method cs-uri-stem cs-uri-query c-ip sc-status time-taken"));
    return v;
  }();
  std::string_view line(reinterpret_cast<const char*>(data), size);
  for (const Format& f : formats) {
    if (auto r = f.Parse(line)) (void)r->Status();
    if (auto l = loosen(f)) (void)l->Parse(line);
  }
  return 0;
}
