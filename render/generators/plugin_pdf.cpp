// PDF as a plugin: fontconfig, harfbuzz, libdeflate and qpdf load with it alone.
#include "generators.h"

namespace {
constexpr vw3::generators::PluginFactory kFactories[] = {
    {"pdf", &vw3::generators::make_pdf},
};
} // namespace

extern "C" const vw3::generators::PluginTable vw3render_plugin{VW3_GENERATOR_VERSION, kFactories};
