// The launchd job file of the product's service, byte for byte, as installed
// for label "com.marrowfen.limiter" with the arguments "service run".
#pragma once

#include <string_view>

namespace rr::testing {

inline constexpr std::string_view kExpectedJobFile =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "\t<key>Label</key>\n"
    "\t<string>com.marrowfen.limiter</string>\n"
    "\t<key>ProgramArguments</key>\n"
    "\t<array>\n"
    "\t\t<string>/Library/PrivilegedHelperTools/com.marrowfen.limiter</string>\n"
    "\t\t<string>service</string>\n"
    "\t\t<string>run</string>\n"
    "\t</array>\n"
    "\t<key>RunAtLoad</key>\n"
    "\t<true/>\n"
    "\t<key>KeepAlive</key>\n"
    "\t<true/>\n"
    "\t<key>ProcessType</key>\n"
    "\t<string>Interactive</string>\n"
    "\t<key>ExitTimeOut</key>\n"
    "\t<integer>150</integer>\n"
    "\t<key>StandardOutPath</key>\n"
    "\t<string>/Library/Logs/com.marrowfen.limiter.log</string>\n"
    "\t<key>StandardErrorPath</key>\n"
    "\t<string>/Library/Logs/com.marrowfen.limiter.log</string>\n"
    "</dict>\n"
    "</plist>\n";

}  // namespace rr::testing
