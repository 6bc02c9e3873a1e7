/*
 * Builds a StaticTemplateRegion from the name and instances of a compiler RepeatedRegion.
 */
#include "ipu_runtime/template_region/static_template_region.hpp"

namespace ipu_runtime {

StaticTemplateRegion StaticTemplateRegion::from(const ipu_compiler::RepeatedRegion& region) {
  return StaticTemplateRegion{region.name(), region.instances()};
}

}  // namespace ipu_runtime
