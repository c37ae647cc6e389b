/*
 * Finds the images and applets carried in the program through FindResource.
 */
#include "serial/ResourceLookup.h"

#include "image/Resources.h"

namespace tovrel {

ResourceLookup CarriedResources() {
  return [](const std::string& name, const std::string& type) { return FindResource(name, type); };
}

}  // namespace tovrel
