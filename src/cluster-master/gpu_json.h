// The JSON layouts of the GPU reports: the hand-written passthrough layout (GPU_Resource::Show),
// the vGPU and MxGPU documents (dump_json) and a desktop's GPU-state document. The management
// tools parse them; the passthrough spacing is part of what they have always received.
#pragma once

#include <json/json.h>

#include <ostream>
#include <string>

#include "gpu_resource.h"
#include "mavo/session_state.h"

// text between double quotes, with the bytes JSON cannot hold as they are ('"', '\\', control
// characters) escaped; every other byte is written unchanged.
void write_json_text(std::ostream& out, const std::string& text);

// The trees the vGPU and MxGPU documents are written from, one node's inventory each.
Json::Value vgpu_tree(const VGPU_Resource& inv, const std::string& ip);
Json::Value mxgpu_tree(const MXGPU_Resource& inv, const std::string& ip);
// One member per line, no indentation, a newline at the end.
void write_styled(std::ostream& out, const Json::Value& doc);
// One line and a newline.
void write_compact(std::ostream& out, const Json::Value& doc);

// The GPU-state document of one desktop, under the names given.
void GpuStatesToJson(std::ostream& out, const MAVO::Session_records::Gpu_states& states,
                     const std::string& user, const std::string& desktop);
// The product a GPU's licence is for, from the letter its name ends in (a trailing digit
// skipped): "vApps", "vPC", "vCS", "vWS", or empty.
std::string licensed_product_name(const std::string& gpu_name);
