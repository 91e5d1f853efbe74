/*
 * Reads a file whole and checks the keys of a YAML map, returning any trouble as text for the
 * caller to put in its own message.
 */
#include "YamlFile.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <yaml-cpp/yaml.h>

namespace sim::yaml_file {

std::string read_text(const std::string& path, std::string& text) {
    // With an error code is_directory() does not throw; a missing path gives false and then fails
    // at the open below.
    std::error_code ignored;
    // An ifstream opens a directory and reads it as an empty file.
    if (std::filesystem::is_directory(path, ignored)) {
        return "is a directory";
    }
    std::ifstream file(path);
    if (!file) {
        return "cannot be read";
    }
    std::ostringstream contents;
    contents << file.rdbuf();
    // Set only here, so a path refused above leaves the caller's text as it was.
    text = contents.str();
    return "";
}

std::string full_name(const std::string& name, const std::string& key) {
    return name.empty() ? key : name + "." + key;
}

std::string key_problem(const YAML::Node& node, const std::string& name) {
    std::set<std::string> seen;
    for (const auto& entry : node) {
        if (!entry.first.IsScalar()) {
            return (name.empty() ? std::string("the file") : name) + " has a key that is not a name";
        }
        if (!seen.insert(entry.first.Scalar()).second) {
            return "'" + full_name(name, entry.first.Scalar()) + "' is given twice";
        }
    }
    return "";
}

}  // namespace sim::yaml_file
