// The zip-packaged formats as a plugin: libzip loads with it alone.
#include "generators.h"

namespace {
constexpr vw3::generators::PluginFactory kFactories[] = {
    {"odt", &vw3::generators::make_odt},
    {"docx", &vw3::generators::make_docx},
};
} // namespace

extern "C" const vw3::generators::PluginTable vw3render_plugin{VW3_GENERATOR_VERSION, kFactories};
