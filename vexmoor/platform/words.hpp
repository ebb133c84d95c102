// The names a user reads for this platform's own things: one table per
// platform, chosen with the platform's folder at build time.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace vexmoor::platform {

// One allowlisted fix as this platform's user reads it.
struct ActionWords {
  std::string_view id;
  std::string_view title;
  std::string_view undo_hint;
  std::string_view description;
};

struct PlatformWords {
  std::string_view name;        // "Linux", "Windows"
  std::string_view app_option;  // the --app line of --help
  // Every allowlisted fix, by id (the allowlist's order).
  std::array<ActionWords, 10> actions;
  std::string_view trash;      // "the Trash", "the Recycle Bin"
  std::string_view indexer;    // "the file indexer", "Windows Search"
  std::string_view indexer_short;  // "the file indexer", "the Search indexer"
  std::string_view updates;    // "automatic package updates", "Windows Update"
  // The desk's terminal pane while the administrator prompt is up.
  std::string_view admin_prompt_wait;
  // A run refused for lack of rights; the prompt a retry with rights brings
  // ("... may appear"), and the same in the confirm card for that retry.
  std::string_view admin_refused;
  std::string_view admin_prompt_may_appear;
  std::string_view admin_card_note;
  // The command that turns off the security product's real-time monitoring;
  // empty where the platform has none the board knows.
  std::string_view security_off_command;
  std::string_view security_product;        // "Windows Defender"; empty with the command
  std::string_view security_product_short;  // "Defender"
  std::string_view this_computer;  // "this computer", "this PC"
  // "<verb> NAME (pid N) to LEVEL<tail>" after lowering a priority.
  std::string_view priority_verb;
  std::string_view priority_tail;
  // Pieces of the model's instructions and terminal manual, filled in by
  // fill() where the text says {key} (key: the field's name).
  std::string_view noisy_os;
  std::string_view pause_updates_example;
  std::string_view security_examples;
  std::string_view never_quit;
  std::string_view other_work_example;
  std::string_view shell_name;
  std::string_view admin_may_prompt;
  std::string_view output_examples;
  std::string_view manual_denied;
  std::string_view manual_command;
  std::string_view manual_cancel;
};

const PlatformWords& words();

// This platform's texts for a fix, or nullptr for an unknown id.
const ActionWords* action_words(std::string_view id);

// TEXT with every {key} above replaced by this platform's words; an unknown
// {key} stays as it is.
std::string fill(std::string_view text);

}  // namespace vexmoor::platform
