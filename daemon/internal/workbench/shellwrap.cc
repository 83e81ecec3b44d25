/*
 * Builds the folder of start-up files that makes a zsh or bash session report its commands, and
 * removes it again. WrapShell checks its arguments, creates the folder, fills in the script
 * templates and returns the environment and command line that make the shell read them. The
 * scripts source the user's own files, then install hooks that run quivctl shellhook before a
 * command and at the prompt. A call slower than the breaker switches further calls off for 30
 * seconds, so a slow daemon does not hold up each prompt. RemoveShellWrap finds the folder by the
 * same path rule.
 */
#include "internal/workbench/shellwrap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/files.h"
#include "internal/workbench/launch.h"

namespace quiv::workbench {
namespace {

constexpr const char* kHead =
    "# Quivlets Node shell wrapper (generated; deleted when the session stops). Your own files run first.\n";

// The user's .zshenv may set ZDOTDIR itself. That value is kept in _qv_realzd, then ZDOTDIR is
// pointed back at the wrapper folder; without this zsh would read the next start-up files from the
// user's folder and skip the hooks.
constexpr const char* kZshEnv = R"QV(# Quivlets Node shell wrapper (generated). Your own .zshenv runs first.
_qv_real="$HOME"
_qv_realzd=
[[ -r "$_qv_real/.zshenv" ]] && source "$_qv_real/.zshenv"
if [[ "${ZDOTDIR-}" != "$QUIVLETS_WB_ZDOTDIR" ]]; then
  _qv_realzd="${ZDOTDIR-}"
fi
ZDOTDIR="$QUIVLETS_WB_ZDOTDIR"
)QV";

// .zprofile, .zlogin and .zlogout: the user's file of the same name, from the user's ZDOTDIR.
constexpr const char* kZshOther = R"QV(_qv_real="${_qv_realzd:-$HOME}"
[[ -r "$_qv_real/@NAME@" ]] && source "$_qv_real/@NAME@"
)QV";

// A HISTFILE inside the wrapper folder is moved to the user's folder, or the history would be
// deleted with the wrapper. ZDOTDIR is restored before the user's .zshrc runs. _qv_precmd saves $?
// first and returns it, and sends --ms only when a command ran: 1.5 s gives --ms 1500, an empty
// Enter gives none.
constexpr const char* kZshRc = R"QV(_qv_real="${_qv_realzd:-$HOME}"
if [[ -n "${HISTFILE-}" && "$HISTFILE" == "$QUIVLETS_WB_ZDOTDIR"/* ]]; then
  HISTFILE="$_qv_real/${HISTFILE#"$QUIVLETS_WB_ZDOTDIR"/}"
fi
if [[ -n "$_qv_realzd" ]]; then ZDOTDIR="$_qv_realzd"; else unset ZDOTDIR; fi
[[ -r "$_qv_real/.zshrc" ]] && source "$_qv_real/.zshrc"
if [[ -n "${QUIVLETS_WB_SID-}" && -x "${QUIVLETS_WB_QUIVCTL-}" ]]; then
  zmodload zsh/datetime 2>/dev/null
  typeset -g _qv_start=
  typeset -g _qv_skip=0
  _qv_call() {
    (( EPOCHSECONDS < _qv_skip )) && return 0
    local _qv_t0=$EPOCHREALTIME
    "$QUIVLETS_WB_QUIVCTL" shellhook "$@" >/dev/null 2>&1
    if (( EPOCHREALTIME - _qv_t0 > @BREAKER_S@ )); then
      _qv_skip=$(( EPOCHSECONDS + 30 ))
    fi
    return 0
  }
  _qv_preexec() {
    _qv_start=$EPOCHREALTIME
    print -rn -- "$1" | _qv_call preexec
  }
  _qv_precmd() {
    local _qv_rc=$?
    local -a _qv_ms
    if [[ -n "$_qv_start" ]]; then
      local -i _qv_d
      (( _qv_d = (EPOCHREALTIME - _qv_start) * 1000 ))
      _qv_ms=(--ms $_qv_d)
    fi
    _qv_start=
    _qv_call precmd --exit $_qv_rc "${_qv_ms[@]}"
    return $_qv_rc
  }
  preexec_functions=(_qv_preexec "${preexec_functions[@]}")
  precmd_functions=(_qv_precmd "${precmd_functions[@]}")
fi
unset QUIVLETS_WB_ZDOTDIR _qv_real _qv_realzd
)QV";

// bash runs this as an interactive, non-login shell's rc file and does the login work itself. The
// DEBUG trap reports the first simple command after a prompt. `_qv_ready` is armed by the last
// element of PROMPT_COMMAND, so the user's own prompt commands never count as typed commands.
constexpr const char* kBashRc = R"QV([[ -r /etc/profile ]] && . /etc/profile
_qv_prof=
for _qv_f in "$HOME/.bash_profile" "$HOME/.bash_login" "$HOME/.profile"; do
  if [[ -r "$_qv_f" ]]; then _qv_prof="$_qv_f"; break; fi
done
unset _qv_f
if [[ -n "$_qv_prof" ]]; then . "$_qv_prof"; fi
if [[ -z "$_qv_prof" || "$(< "$_qv_prof")" != *bashrc* ]]; then
  [[ -r "$HOME/.bashrc" ]] && . "$HOME/.bashrc"
fi
unset _qv_prof
if [[ -n "${QUIVLETS_WB_SID-}" && -x "${QUIVLETS_WB_QUIVCTL-}" ]]; then
  _qv_start=
  _qv_skip=0
  _qv_ready=
  _qv_ms() {
    if [[ -n "${EPOCHREALTIME-}" ]]; then
      local _qv_t=${EPOCHREALTIME/[.,]/}
      printf '%s\n' $(( 10#$_qv_t / 1000 ))
    else
      printf '%s\n' $(( SECONDS * 1000 ))
    fi
  }
  _qv_call() {
    (( SECONDS < _qv_skip )) && return 0
    local _qv_b=@BREAKER_MS@
    if [[ -z "${EPOCHREALTIME-}" ]] && (( _qv_b < 2000 )); then _qv_b=2000; fi
    local _qv_t0 _qv_t1
    _qv_t0=$(_qv_ms)
    "$QUIVLETS_WB_QUIVCTL" shellhook "$@" >/dev/null 2>&1
    _qv_t1=$(_qv_ms)
    if (( _qv_t1 - _qv_t0 > _qv_b )); then _qv_skip=$(( SECONDS + 30 )); fi
    return 0
  }
  _qv_precmd() {
    local _qv_rc=$?
    local _qv_args=(precmd --exit "$_qv_rc")
    if [[ -n "$_qv_start" ]]; then
      local _qv_now
      _qv_now=$(_qv_ms)
      _qv_args+=(--ms $(( _qv_now - _qv_start )))
    fi
    _qv_start=
    _qv_ready=
    _qv_call "${_qv_args[@]}"
    return $_qv_rc
  }
  _qv_preexec() {
    [[ -n "${COMP_LINE-}" || -z "$_qv_ready" ]] && return 0
    case "$BASH_COMMAND" in _qv_*) return 0 ;; esac
    _qv_ready=
    _qv_start=$(_qv_ms)
    _qv_call preexec < <(printf '%s' "$BASH_COMMAND")
  }
  _qv_status() { return "$1"; }
  _qv_grab() { _qv_prev_debug=$2; }
  _qv_prev_debug=$(trap -p DEBUG)
  if [[ -n "$_qv_prev_debug" ]]; then eval "_qv_grab ${_qv_prev_debug#trap }"; fi
  _qv_debug() {
    local _qv_rc=$?
    _qv_preexec
    if [[ -n "$_qv_prev_debug" ]]; then
      _qv_status "$_qv_rc"
      eval "$_qv_prev_debug"
    fi
    return 0
  }
  trap '_qv_debug' DEBUG
  if [[ "$(declare -p PROMPT_COMMAND 2>/dev/null)" == "declare -a"* ]]; then
    PROMPT_COMMAND=(_qv_precmd "${PROMPT_COMMAND[@]}" _qv_ready=1)
  else
    PROMPT_COMMAND="_qv_precmd${PROMPT_COMMAND:+$'\n'$PROMPT_COMMAND}"$'\n'"_qv_ready=1"
  fi
fi
)QV";

// The search resumes after the inserted text, so a replacement that contains the placeholder is
// not expanded again. The placeholder must not be empty, as an empty one matches everywhere and
// the loop would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

base::Status WriteOne(const std::string& path, const std::string& text) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the text
  // cannot land in a file elsewhere.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  base::UniqueFd guard(fd);
  // The mode given to open counts only for a new file, so fchmod also narrows one that already
  // existed.
  if (fchmod(fd, 0600) != 0 || !base::WriteAll(fd, text))
    return base::Fail(base::PathError("write", path, errno));
  return {};
}

base::Status MakeDir(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Fail(base::PathError("mkdir", dir, errno));
  struct stat st;
  // lstat does not follow links: an existing entry passes EEXIST above, but a link to a folder is
  // refused here.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Failf("workbench: {} is not a folder", dir);
  }
  if (chmod(dir.c_str(), 0700) != 0) return base::Fail(base::PathError("chmod", dir, errno));
  return {};
}

}  // namespace

std::string ShellWrapDir(const std::string& run_dir, const std::string& sid) {
  if (run_dir.empty() || !ValidSid(sid)) return {};
  return run_dir + "/shellrc/" + sid;
}

base::Result<ShellWrap> WrapShell(const std::string& run_dir, const std::string& shell,
                                  const std::string& sid, const std::string& quivctl, int breaker_ms) {
  // The path becomes an environment value that the hooks execute from whatever folder the user is
  // in, so it has to be absolute. A NUL would cut the value short.
  if (quivctl.empty() || quivctl[0] != '/' || quivctl.find('\n') != std::string::npos ||
      quivctl.find('\0') != std::string::npos) {
    return base::Fail("workbench: no shell wrapper for this shell");
  }
  // The explicit length 4 keeps the NUL among the refused characters; a plain literal would end
  // before it.
  if (sid.empty() || sid.find_first_of(std::string("/\\ \0", 4)) != std::string::npos) {
    return base::Fail("workbench: bad session id for the shell wrapper");
  }
  std::string dir = ShellWrapDir(run_dir, sid);
  if (dir.empty()) return base::Fail("workbench: bad session id for the shell wrapper");
  // "/bin/zsh" gives "zsh". Without a slash rfind returns npos, and npos + 1 wraps to 0, so the
  // whole string is the name.
  std::string name = shell.substr(shell.rfind('/') + 1);
  if (name != "zsh" && name != "bash") return base::Fail("workbench: no shell wrapper for this shell");
  if (breaker_ms <= 0) breaker_ms = 600;
  // mkdir makes one level only, so the shared parent comes before the session's folder; run_dir
  // itself must already exist.
  if (auto st = MakeDir(run_dir + "/shellrc"); !st) return base::Fail(st.error());
  if (auto st = MakeDir(dir); !st) return base::Fail(st.error());
  ShellWrap w;
  w.dir = dir;
  w.env = {"QUIVLETS_WB_SID=" + sid, "QUIVLETS_WB_QUIVCTL=" + quivctl};
  // A wrapper that is only partly written is removed whole. The error_code form keeps a failed
  // removal from throwing and hiding the first error.
  auto fail = [&](const base::Error& e) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return base::Fail(e);
  };
  if (name == "zsh") {
    // zsh compares times in seconds with a fraction: 600 becomes "0.600" and 1250 becomes "1.250".
    // The bash script compares milliseconds and takes the number as it is.
    std::string secs = fmt::format("{}.{:03d}", breaker_ms / 1000, breaker_ms % 1000);
    if (auto st = WriteOne(dir + "/.zshenv", kZshEnv); !st) return fail(st.error());
    for (const char* f : {".zprofile", ".zlogin", ".zlogout"}) {
      if (auto st = WriteOne(dir + "/" + f, kHead + Replace(kZshOther, "@NAME@", f)); !st)
        return fail(st.error());
    }
    if (auto st = WriteOne(dir + "/.zshrc", kHead + Replace(kZshRc, "@BREAKER_S@", secs)); !st) {
      return fail(st.error());
    }
    // ZDOTDIR sends zsh to the wrapper folder for its start-up files. The second variable is the
    // copy that .zshenv compares with and restores from after the user's file has run.
    w.env.push_back("ZDOTDIR=" + dir);
    w.env.push_back("QUIVLETS_WB_ZDOTDIR=" + dir);
    w.argv = {shell, "-l"};
    return w;
  }
  if (auto st =
          WriteOne(dir + "/bashrc", kHead + Replace(kBashRc, "@BREAKER_MS@", std::to_string(breaker_ms)));
      !st) {
    return fail(st.error());
  }
  // bash reads --rcfile only as an interactive shell that is not a login shell, hence -i and no
  // -l.
  w.argv = {shell, "--rcfile", dir + "/bashrc", "-i"};
  return w;
}

void RemoveShellWrap(const std::string& run_dir, const std::string& sid) {
  std::string dir = ShellWrapDir(run_dir, sid);
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace quiv::workbench
