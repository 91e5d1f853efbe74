#pragma once

#include <string>

namespace YAML {
class Node;
}

// What the robot description and the world file refuse alike, for their readers to put in
// their own words.
namespace sim::yaml_file {

/// Reads the file at `path` into `text`. Returns what stands in the way, "cannot be read" or
/// "is a directory", or "" when `text` holds the contents.
std::string read_text(const std::string& path, std::string& text);

/// What is wrong with the keys of the map `node`, which the file calls `name` ("" for its top
/// level): "'arena.width_m' is given twice", "arena has a key that is not a name"; "" if nothing
/// is. A map that takes the last of two equal keys would hide a mistake in the file.
std::string key_problem(const YAML::Node& node, const std::string& name);

/// `key` within the map called `name`, as the messages name it.
std::string full_name(const std::string& name, const std::string& key);

}  // namespace sim::yaml_file
