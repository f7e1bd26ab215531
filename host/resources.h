// Texts built into the executable from resources/ and packaging/.
#pragma once

namespace host {

// resources/zrstatus.hlp: the help used when no help file is installed.
extern const char* const kHelpText;
// resources/status_page.css: the style of the status page.
extern const char* const kStatusPageCss;
// packaging/zrwinsvr.service.in: the systemd unit, "{{ExecStart}}" standing
// for the executable's path.
extern const char* const kUnitTemplate;
// The project's version (CMake's PROJECT_VERSION).
extern const char* const kVersion;

}  // namespace host
