// The library's static objects, defined in one translation unit so that
// their construction order is fixed: the logger's owner first, the
// communicator last. Destruction runs the other way, so the communicator can
// still stop its threads (which may log) while the logger exists.
#include "communicator/communicator.h"
#include "config/config.h"
#include "logger/logger.h"

const std::unordered_map<NDiagnostics_Level, std::string> CLogger::mLog_Level_Names = {
    {NDiagnostics_Level::None, "None"},    {NDiagnostics_Level::Error, "ERROR"},
    {NDiagnostics_Level::Warning, "WARN"}, {NDiagnostics_Level::Info, "INFO"},
    {NDiagnostics_Level::Debug, "DEBUG"},  {NDiagnostics_Level::Verbose, "VERBOSE"},
};
std::unique_ptr<CLogger> CLogger::mInstance;

CConfig gConfig;
CCommunicator gWorld;
