// The runtime's commands: one byte per System V message of type 1234 on the queue keyed by
// "/tmp" and 12852.
#pragma once

inline constexpr int runtime_command_project = 12852;
inline constexpr long runtime_command_type = 1234;
inline constexpr int runtime_command_size = 16;

struct runtime_command_msg {
    long type;
    char text[runtime_command_size];
};

void* parent_command_worker(void*);
// One pass over the queue: takes one waiting command, if any, and acts on it. False when the
// queue cannot be opened.
bool poll_runtime_command();
void release_all_devices();
void insert_present_devices();
