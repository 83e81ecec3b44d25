// What the stand-in agent shows: its transcript (JSON lines under its home's ".claude/projects") and
// the prompts it draws on its terminal, answered by keys typed into the pane.
#pragma once

#include <string>

namespace quiv::testagent {

// Where the transcript of a session started in cwd lies under home.
std::string TranscriptPath(const std::string& home, const std::string& cwd, const std::string& session);

// Remembers where this run writes its transcript (made on first use).
void ShowInit(const std::string& home, const std::string& session);
const std::string& CurrentTranscript();

// Appends the user row the agent writes for its own prompt when a background helper ends.
void TaskNotificationRow(const std::string& prompt);

// One typed line; false when it is not one of these commands:
//   transcript                 prints the transcript's path
//   row KIND [ARGS]            appends a row: user TEXT, assistant TEXT, thinking TEXT, tool NAME ID [JSON],
//                              result ID TEXT, todos ID, image, system TEXT, duration, sidechain TEXT,
//                              meta TEXT, compact TEXT, summary TEXT, raw LINE
//   draw TEXT                  prints TEXT with "\n" as line breaks and "\e" as escape
//   plan [noauto]              the plan prompt under a rule ending "Would you like to proceed?"
//   plan-title TITLE           the same options under another title
//   ask QUESTION|L1|L2...      a single-choice question as the agent draws it: an option's
//                              "LABEL::DESCRIPTION" puts the description on a line under it, a last
//                              "Type something else" is added, the hint says "esc to cancel"
//   perm TOOL                  the numbered permission dialog
// A prompt takes the keys: a digit chooses, the arrows move the mark, Enter chooses at the mark, Esc
// cancels; the prompt is then wiped and "chose N" (or "cancelled") printed.
bool Show(const std::string& line);

}  // namespace quiv::testagent
