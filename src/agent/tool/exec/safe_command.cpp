// IsSafeCommand: a command line is split into simple commands by a small shell-word lexer that
// accepts only what it fully understands (plain, quoted and escaped words, the list operators
// ";", "&&", "||", "|", redirections to /dev/null and between descriptors). Each simple command
// must then be one of a fixed set of read-only programs, used only with options listed for it.
// Options are listed rather than refused because GNU tools and git accept abbreviated long
// options ("sort --out=f" is "--output=f"), which no refusal list can keep up with.
#include <algorithm>
#include <cctype>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool/exec/safe_command.h"

namespace orvex::tool::exec {
namespace {

struct Word {
  std::string text;          // after quote removal
  bool glob = false;         // holds an unquoted *, ? or [
  bool leadingGlob = false;  // starts with one, so it may expand to a name starting with "-"
};

using Command = std::vector<Word>;

enum class Op { Semi, And, Or, Pipe };

// The simple commands of the line, or nullopt when the line holds anything the lexer does not
// accept. `masked` gets the line with the accepted /dev/null redirections blanked out.
std::optional<std::vector<Command>> splitLine(std::string_view line, std::string& masked) {
  masked.assign(line);
  for (char c : line) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return std::nullopt;  // line breaks, NUL, escapes
  }

  std::vector<Command> commands;
  Command cur;
  Word w;
  bool inWord = false;
  bool digitsOnly = true;  // the word so far is unquoted digits (a descriptor before ">")
  size_t wordStart = 0;
  bool wantTarget = false;  // a ">" or ">>" waits for its file
  size_t redirStart = 0;
  std::optional<Op> lastOp;

  auto startWord = [&](size_t at) {
    if (!inWord) {
      inWord = true;
      digitsOnly = true;
      wordStart = at;
    }
  };
  // Ends the word being read; false when it was a redirection target other than /dev/null.
  auto endWord = [&](size_t end) {
    if (!inWord) return true;
    inWord = false;
    if (wantTarget) {
      wantTarget = false;
      if (w.text != "/dev/null" || w.glob) return false;
      masked.replace(redirStart, end - redirStart, end - redirStart, ' ');
    } else {
      cur.push_back(std::move(w));
    }
    w = Word{};
    return true;
  };
  auto endCommand = [&](Op op) {
    if (wantTarget || cur.empty()) return false;  // "> ;", a leading operator, ";;", "&& ||"
    commands.push_back(std::move(cur));
    cur.clear();
    lastOp = op;
    return true;
  };

  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    char c = line[i];
    switch (c) {
      case ' ':
      case '\t':
        if (!endWord(i)) return std::nullopt;
        ++i;
        break;
      case '\'': {
        size_t close = line.find('\'', i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        startWord(i);
        digitsOnly = false;
        w.text.append(line.substr(i + 1, close - i - 1));
        i = close + 1;
        break;
      }
      case '"': {
        startWord(i);
        digitsOnly = false;
        size_t j = i + 1;
        for (;;) {
          if (j >= n) return std::nullopt;
          char d = line[j];
          if (d == '"') break;
          // Expansions happen inside double quotes; an escaped "$" is refused too, for simplicity.
          if (d == '$' || d == '`') return std::nullopt;
          if (d == '\\' && j + 1 < n && (line[j + 1] == '"' || line[j + 1] == '\\')) {
            w.text.push_back(line[j + 1]);
            j += 2;
            continue;
          }
          w.text.push_back(d);
          ++j;
        }
        i = j + 1;
        break;
      }
      case '\\':
        if (i + 1 >= n) return std::nullopt;
        startWord(i);
        digitsOnly = false;
        w.text.push_back(line[i + 1]);
        i += 2;
        break;
      // Expansions, substitutions, subshells, brace groups and expansion, input redirections
      // and here-documents.
      case '$':
      case '`':
      case '(':
      case ')':
      case '{':
      case '}':
      case '<':
        return std::nullopt;
      case '#':
        if (!inWord) return std::nullopt;  // a comment
        w.text.push_back(c);
        digitsOnly = false;
        ++i;
        break;
      case '*':
      case '?':
      case '[':
        startWord(i);
        if (w.text.empty()) w.leadingGlob = true;  // also after an empty quote such as ''*
        w.glob = true;
        digitsOnly = false;
        w.text.push_back(c);
        ++i;
        break;
      case ';':
        if (!endWord(i) || !endCommand(Op::Semi)) return std::nullopt;
        ++i;
        break;
      case '&':
        // Only "&&"; a lone "&" runs in the background and "&>" means different things to
        // different shells.
        if (i + 1 >= n || line[i + 1] != '&') return std::nullopt;
        if (!endWord(i) || !endCommand(Op::And)) return std::nullopt;
        i += 2;
        break;
      case '|':
        if (i + 1 < n && line[i + 1] == '&') return std::nullopt;
        if (i + 1 < n && line[i + 1] == '|') {
          if (!endWord(i) || !endCommand(Op::Or)) return std::nullopt;
          i += 2;
        } else {
          if (!endWord(i) || !endCommand(Op::Pipe)) return std::nullopt;
          ++i;
        }
        break;
      case '>': {
        if (wantTarget) return std::nullopt;
        if (inWord && digitsOnly) {  // a descriptor number such as the 2 of 2>
          inWord = false;
          redirStart = wordStart;
          w = Word{};
        } else {
          if (!endWord(i)) return std::nullopt;
          redirStart = i;
        }
        ++i;
        if (i < n && line[i] == '>') {
          ++i;
        } else if (i < n && line[i] == '|') {
          return std::nullopt;
        } else if (i < n && line[i] == '&') {
          // Only a duplicate onto a descriptor number: ">&file" writes a file in some shells.
          size_t j = i + 1;
          while (j < n && std::isdigit(static_cast<unsigned char>(line[j]))) ++j;
          if (j == i + 1) return std::nullopt;
          if (j < n && line[j] != ' ' && line[j] != '\t' && line[j] != ';' && line[j] != '&' && line[j] != '|') {
            return std::nullopt;
          }
          i = j;
          break;
        }
        wantTarget = true;
        // The target is the next word; blanks may come before it.
        while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= n) return std::nullopt;
        startWord(i);
        digitsOnly = false;
        break;
      }
      default:
        startWord(i);
        if (!std::isdigit(static_cast<unsigned char>(c))) digitsOnly = false;
        w.text.push_back(c);
        ++i;
        break;
    }
  }
  if (!endWord(n) || wantTarget) return std::nullopt;
  if (cur.empty()) {
    // Only a trailing ";" may leave an empty command behind.
    if (commands.empty() || lastOp != Op::Semi) return std::nullopt;
  } else {
    commands.push_back(std::move(cur));
  }
  return commands;
}

bool contains(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A glob that may expand to a word starting with "-", which a program would read as an option.
bool mayExpandToOption(const Word& w) { return w.glob && (w.leadingGlob || startsWith(w.text, "-")); }

enum class LongKind { Unknown, Plain, Valued, OptionalValue };

// Entries are space-separated names; a trailing "=" marks a required value (attached with "="
// or the next word), a trailing "?" a value that may only be attached with "=".
LongKind findLong(std::string_view table, std::string_view name) {
  size_t pos = 0;
  while (pos < table.size()) {
    size_t end = table.find(' ', pos);
    if (end == std::string_view::npos) end = table.size();
    std::string_view entry = table.substr(pos, end - pos);
    pos = end + 1;
    if (entry.empty()) continue;
    LongKind kind = LongKind::Plain;
    if (entry.back() == '=') kind = LongKind::Valued;
    if (entry.back() == '?') kind = LongKind::OptionalValue;
    if (kind != LongKind::Plain) entry.remove_suffix(1);
    if (entry == name) return kind;
  }
  return LongKind::Unknown;
}

struct Spec {
  std::string_view name;
  std::string_view flags;   // short options without a value; '#' admits digits ("head -20")
  std::string_view valued;  // short options taking a value, attached or as the next word
  std::string_view longs;   // see findLong
  int maxOperands;          // -1: any number
  // True when no option of the program writes files, runs programs or reaches the network, so
  // a glob that expands to an option name can do no harm.
  bool globSafe;
  bool (*operand)(size_t index, const Word& w) = nullptr;
};

bool dateOperand(size_t, const Word& w) { return !w.text.empty() && w.text[0] == '+'; }  // else it sets the clock

// jq's first operand is the program; "env" and "$ENV" would print the environment.
bool jqOperand(size_t index, const Word& w) {
  if (index > 0) return true;
  if (w.glob) return false;
  std::string lower(w.text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("env") == std::string::npos;
}

// Left out on purpose: every interpreter, build tool, package manager and network client (their
// job is to run code or reach the network), env/printenv (they show the environment), and
// tee, xargs, awk, perl and full sed, which write files or run programs by design.
const Spec kSpecs[] = {
    {"ls", "aAbBcCdDfFgGhHiklLmnNopqQrRsStuUvxXZ1", "ITw",
     "all almost-all author escape block-size= ignore-backups color? directory dired classify? file-type format= "
     "full-time group-directories-first no-group human-readable si dereference-command-line "
     "dereference-command-line-symlink-to-dir hide= hyperlink? indicator-style= inode ignore= kibibytes dereference "
     "numeric-uid-gid literal hide-control-chars show-control-chars quote-name quoting-style= reverse recursive size "
     "sort= time= time-style= tabsize= width= context zero help version",
     -1, true},
    {"cat", "AbeEnstTuv", "",
     "show-all number-nonblank show-ends number squeeze-blank show-tabs show-nonprinting help version", -1, true},
    {"head", "qvz#", "nc", "bytes= lines= quiet silent verbose zero-terminated help version", -1, true},
    // No -f: following a file never ends.
    {"tail", "qvz#", "nc", "bytes= lines= quiet silent verbose zero-terminated help version", -1, true},
    {"wc", "clmwL", "", "bytes chars lines words max-line-length files0-from= total= help version", -1, true},
    // Not -C (writes a compiled magic file), -z/-Z (start decompressors), -p (resets access
    // times), -S (turns the sandbox off).
    {"file", "bEhiLklNnrs0", "eFf",
     "brief exclude= exclude-quiet= separator= files-from= mime mime-type mime-encoding extension apple keep-going "
     "list dereference no-dereference no-buffer no-pad print0 raw special-files help version",
     -1, false},
    {"stat", "LftZ", "c", "dereference file-system format= printf= terse cached= help version", -1, true},
    {"du", "0abcDhHklLmPSsx", "BdtX",
     "null all apparent-size block-size= bytes total dereference-args max-depth= files0-from= human-readable inodes "
     "dereference count-links no-dereference separate-dirs si summarize threshold= time? time-style= exclude-from= "
     "exclude= one-file-system help version",
     -1, true},
    {"df", "ahHiklPTv", "Btx",
     "all block-size= human-readable si inodes local portability print-type type= exclude-type= total output? help "
     "version",
     -1, true},
    // Not -o (writes the listing to a file) nor -R (writes an index file into every directory).
    {"tree", "aAcCdDfFghilnNpqQrstuUvxJX", "ILP",
     "noreport dirsfirst gitignore prune filelimit= charset= sort= du si matchdirs ignore-case help version", -1,
     false},
    {"grep", "abcEFGhHiIlLnoPqrRsTUvVwxyzZ#", "ABCdDefm",
     "extended-regexp fixed-strings basic-regexp perl-regexp regexp= file= ignore-case no-ignore-case word-regexp "
     "line-regexp null-data no-messages invert-match max-count= byte-offset line-number line-buffered with-filename "
     "no-filename label= only-matching quiet silent binary-files= text directories= devices= recursive "
     "dereference-recursive include= exclude= exclude-from= exclude-dir= files-without-match files-with-matches "
     "count initial-tab null before-context= after-context= context= color? colour? help version",
     -1, true},
    // Not --pre/--pre-glob (run a program per file), -z/--search-zip (start decompressors),
    // --hostname-bin (runs a program).
    {"rg", "cFHhIiLlNnoPpqSsUuVvwx0.", "ABCdEefgjMmrtT",
     "files type-list hidden no-hidden no-ignore no-ignore-vcs no-ignore-parent no-ignore-dot no-ignore-global "
     "no-ignore-exclude no-ignore-files ignore-file= glob= iglob= type= type-not= fixed-strings word-regexp "
     "line-regexp line-number no-line-number count count-matches files-with-matches files-without-match context= "
     "before-context= after-context= max-count= max-columns= max-columns-preview max-depth= max-filesize= json "
     "vimgrep heading no-heading color= colors= smart-case ignore-case case-sensitive follow multiline "
     "multiline-dotall only-matching replace= sort= sortr= stats trim column no-column null with-filename "
     "no-filename invert-match no-messages pcre2 engine= text unrestricted byte-offset passthru encoding= regexp= "
     "file= threads= crlf null-data one-file-system no-config quiet pretty help version",
     -1, false},
    // Not -x/-X/--exec/--exec-batch (run programs) nor -l (runs ls through them).
    {"fd", "0aFgHiILpqsuV1", "cdeEjSt",
     "hidden no-ignore no-ignore-vcs no-ignore-parent unrestricted case-sensitive ignore-case glob regex "
     "fixed-strings absolute-path follow full-path print0 max-depth= min-depth= exact-depth= type= extension= "
     "exclude= size= max-results= color= threads= one-file-system changed-within= changed-before= owner= help "
     "version",
     -1, false},
    {"which", "as", "", "", -1, true},
    {"type", "afptP", "", "", -1, true},
    {"whereis", "blmsu", "", "", -1, true},
    // Not -o/--output (writes a file), -T (temporary files), --compress-program (runs one).
    {"sort", "bcCdfghiMmnrRsuVz", "kSt",
     "ignore-leading-blanks dictionary-order ignore-case general-numeric-sort ignore-nonprinting "
     "human-numeric-sort month-sort numeric-sort random-sort reverse version-sort check? key= merge stable "
     "field-separator= buffer-size= unique zero-terminated parallel= help version",
     -1, false},
    // A second operand is the file uniq writes.
    {"uniq", "cdDiuz", "fsw",
     "count repeated all-repeated? skip-fields= skip-chars= check-chars= ignore-case unique zero-terminated group? "
     "help version",
     1, false},
    // Not -l/--paginate (runs pr).
    {"diff", "abBcdeEfinNpqrstTuvwyZ", "CDFIUSWxX",
     "normal brief report-identical-files context? unified? ed rcs side-by-side width= left-column "
     "suppress-common-lines show-c-function show-function-line= label= expand-tabs initial-tab tabsize= "
     "suppress-blank-empty new-file unidirectional-new-file ignore-case ignore-file-name-case "
     "no-ignore-file-name-case ignore-tab-expansion ignore-trailing-space ignore-space-change ignore-all-space "
     "ignore-blank-lines ignore-matching-lines= text strip-trailing-cr recursive no-dereference exclude= "
     "exclude-from= starting-file= from-file= to-file= minimal speed-large-files horizon-lines= color? help version",
     -1, false},
    {"comm", "123z", "", "check-order nocheck-order output-delimiter= total zero-terminated help version", -1, true},
    {"cut", "nsz", "bcdf",
     "bytes= characters= fields= delimiter= complement only-delimited output-delimiter= zero-terminated help version",
     -1, true},
    {"tr", "cCdst", "", "complement delete squeeze-repeats truncate-set1 help version", -1, true},
    // Not -f/--from-file (a program that cannot be inspected here) nor module paths.
    {"jq", "acCejMnrRsS", "",
     "null-input raw-input slurp compact-output raw-output raw-output0 join-output ascii-output sort-keys "
     "color-output monochrome-output tab indent= exit-status seq stream stream-errors help version",
     -1, false, jqOperand},
    {"uname", "asnrvmpio", "",
     "all kernel-name nodename kernel-release kernel-version machine processor hardware-platform operating-system "
     "help version",
     0, true},
    // An operand, -b and -F set the host name.
    {"hostname", "aAdfiIs", "", "alias all-fqdns domain fqdn long ip-address all-ip-addresses short help version", 0,
     false},
    {"whoami", "", "", "help version", 0, true},
    {"id", "agGnruzZ", "", "context group groups name real user zero help version", -1, true},
    // Not -s/--set, nor an operand other than "+FORMAT" (both set the clock).
    {"date", "uR", "dr", "date= debug iso-8601? rfc-email rfc-3339= reference= utc universal help version", -1, false,
     dateOperand},
    {"uptime", "ps", "", "pretty since help version", 0, true},
    {"pwd", "LP", "", "", 0, true},
    {"true", "", "", "", 0, true},
    {"false", "", "", "", 0, true},
    {"basename", "az", "s", "multiple suffix= zero help version", -1, true},
    {"dirname", "z", "", "zero help version", -1, true},
    {"realpath", "eLmPqsz", "",
     "canonicalize-existing canonicalize-missing logical physical quiet relative-to= relative-base= no-symlinks "
     "strip zero help version",
     -1, true},
    {"readlink", "efmnqsvz", "",
     "canonicalize canonicalize-existing canonicalize-missing no-newline quiet silent verbose zero help version", -1,
     true},
    {"tac", "br", "s", "before regex separator= help version", -1, true},
    {"rev", "0", "", "zero help version", -1, true},
    {"seq", "w", "fs", "format= separator= equal-width help version", -1, true},
    {"nl", "p", "bdfhilnsvw",
     "body-numbering= section-delimiter= footer-numbering= header-numbering= line-increment= join-blank-lines= "
     "number-format= no-renumber number-separator= starting-line-number= number-width= help version",
     -1, true},
};

// Options are read the way GNU getopt_long reads them, everywhere on the line until "--".
bool optionsSafe(const Spec& s, const Command& cmd) {
  size_t operands = 0;
  bool endOfOptions = false;
  // A separate option value: a glob in it could split into words read as options.
  auto takeValue = [&](size_t& i) {
    if (++i >= cmd.size()) return false;
    return s.globSafe || !cmd[i].glob;
  };
  for (size_t i = 1; i < cmd.size(); ++i) {
    const Word& w = cmd[i];
    std::string_view t = w.text;
    bool optionLike = !endOfOptions && t.size() > 1 && t[0] == '-';
    if (!s.globSafe && (mayExpandToOption(w) || (w.glob && optionLike))) return false;
    if (!optionLike) {
      // The count of words a glob gives is unknown.
      if (s.maxOperands >= 0 && (w.glob || static_cast<int>(operands) >= s.maxOperands)) return false;
      if (s.operand && !s.operand(operands, w)) return false;
      ++operands;
      continue;
    }
    if (t == "--") {
      endOfOptions = true;
      continue;
    }
    if (t[1] == '-') {
      size_t eq = t.find('=');
      std::string_view name = t.substr(2, eq == std::string_view::npos ? std::string_view::npos : eq - 2);
      switch (findLong(s.longs, name)) {
        case LongKind::Unknown:
          return false;
        case LongKind::Plain:
          if (eq != std::string_view::npos) return false;
          break;
        case LongKind::Valued:
          if (eq == std::string_view::npos && !takeValue(i)) return false;
          break;
        case LongKind::OptionalValue:
          break;
      }
      continue;
    }
    for (size_t j = 1; j < t.size(); ++j) {
      char c = t[j];
      if (contains(s.flags, c) || (std::isdigit(static_cast<unsigned char>(c)) && contains(s.flags, '#'))) continue;
      if (!contains(s.valued, c)) return false;
      if (j + 1 == t.size() && !takeValue(i)) return false;
      break;  // the rest of the word is the value
    }
  }
  return true;
}

// find: paths, then an expression of tests and of the actions that only print.
bool findSafe(const Command& cmd) {
  static constexpr std::string_view kPlain =
      " ( ) ! , -a -and -o -or -not -print -print0 -ls -prune -quit -true -false -empty -readable -writable "
      "-executable -nouser -nogroup -depth -daystart -follow -mount -xdev -noleaf -ignore_readdir_race "
      "-noignore_readdir_race -help -version ";
  static constexpr std::string_view kValued =
      " -name -iname -path -ipath -wholename -iwholename -regex -iregex -type -xtype -size -mtime -mmin -atime -amin "
      "-ctime -cmin -newer -anewer -cnewer -used -maxdepth -mindepth -perm -user -group -uid -gid -links -inum "
      "-samefile -lname -ilname -fstype -regextype -printf ";
  auto in = [](std::string_view table, std::string_view word) {
    return table.find(" " + std::string(word) + " ") != std::string_view::npos;
  };
  size_t i = 1;
  while (i < cmd.size() && (cmd[i].text == "-H" || cmd[i].text == "-L" || cmd[i].text == "-P")) ++i;
  for (; i < cmd.size(); ++i) {
    const Word& w = cmd[i];
    if (mayExpandToOption(w)) return false;
    std::string_view t = w.text;
    // A starting path, "(", ")", "!", ",", or a stray word find rejects.
    if (t.empty() || t[0] != '-' || t == "-") continue;
    if (in(kPlain, t)) continue;
    // -newerXY compares with a time stamp of the given kinds.
    bool newerXY = t.size() == 8 && t.substr(0, 6) == "-newer" && contains("aBcmt", t[6]) && contains("aBcmt", t[7]);
    if (in(kValued, t) || newerXY) {
      if (++i >= cmd.size() || mayExpandToOption(cmd[i])) return false;
      continue;
    }
    return false;  // -exec, -execdir, -ok, -okdir, -delete, -fprint, -fprint0, -fprintf, -fls and the unknown
  }
  return true;
}

// sed only as "sed -n N[,M]p [file...]": its scripts can write files ("w") and run commands ("e").
bool sedSafe(const Command& cmd) {
  if (cmd.size() < 3 || cmd[1].text != "-n" || cmd[2].glob) return false;
  std::string_view script = cmd[2].text;
  if (script.size() < 2 || script.back() != 'p') return false;
  script.remove_suffix(1);
  auto number = [](std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  };
  size_t comma = script.find(',');
  bool lines = comma == std::string_view::npos ? number(script)
                                               : number(script.substr(0, comma)) && number(script.substr(comma + 1));
  if (!lines) return false;
  for (size_t i = 3; i < cmd.size(); ++i) {
    if (cmd[i].leadingGlob || startsWith(cmd[i].text, "-")) return false;
  }
  return true;
}

// printf writes only to its output; bash's "printf -v NAME" would assign a variable instead.
bool printfSafe(const Command& cmd) {
  return cmd.size() >= 2 && !cmd[1].glob && (cmd[1].text.empty() || cmd[1].text[0] != '-');
}

// gofmt only reports (-l, -d) and never rewrites (-w) or writes profiles.
bool gofmtSafe(const Command& cmd) {
  for (size_t i = 1; i < cmd.size(); ++i) {
    const Word& w = cmd[i];
    if (mayExpandToOption(w)) return false;
    if (w.text.size() > 1 && w.text[0] == '-' && w.text != "-l" && w.text != "-d" && w.text != "-s" && w.text != "-e") {
      return false;
    }
  }
  return true;
}

// Long options git refuses after the subcommand, matched with their abbreviations (git accepts
// any unambiguous prefix): they write files, run configured programs or pagers, open help
// browsers, or point git at another repository whose configuration may run programs.
constexpr std::string_view kGitRefusedLong[] = {
    "output",       "output-directory", "ext-diff",    "textconv",     "filters",   "exec",
    "exec-path",    "open-files-in-pager", "paginate", "show-signature", "help",    "upload-pack",
    "receive-pack", "config",           "config-env",  "git-dir",      "work-tree", "namespace",
};

bool gitArgRefused(std::string_view arg) {
  // %G (log formats) and %(signature) (ref formats) ask for the signature check, which runs gpg.
  if (arg.find("%G") != std::string_view::npos || arg.find("%(signature") != std::string_view::npos) return true;
  if (arg.size() <= 2 || arg.substr(0, 2) != "--") return false;
  size_t eq = arg.find('=');
  std::string_view name = arg.substr(2, eq == std::string_view::npos ? std::string_view::npos : eq - 2);
  return std::any_of(std::begin(kGitRefusedLong), std::end(kGitRefusedLong),
                     [&](std::string_view refused) { return startsWith(refused, name); });
}

// Listing forms only: any other option or a bare name creates, renames or deletes.
bool gitBranchOrTagListing(std::string_view sub, const std::vector<const Word*>& args) {
  static constexpr std::string_view kValuedPrefixes[] = {"--sort=",     "--format=",    "--contains=", "--no-contains=",
                                                         "--merged=",   "--no-merged=", "--points-at=", "--color=",
                                                         "--column=",   "--abbrev="};
  bool list = false;
  bool names = false;
  for (const Word* w : args) {
    std::string_view t = w->text;
    if (t.empty() || t[0] != '-') {
      names = true;
      continue;
    }
    if (t == "--list" || (sub == "tag" && t == "-l")) {
      list = true;
      continue;
    }
    // Bare filters take the next word as their commit, or HEAD when last.
    if (t == "--color" || t == "--no-color" || t == "--column" || t == "--no-column" || t == "-i" ||
        t == "--ignore-case" || t == "--no-abbrev" || t == "--contains" || t == "--no-contains" || t == "--merged" ||
        t == "--no-merged") {
      continue;
    }
    if (std::any_of(std::begin(kValuedPrefixes), std::end(kValuedPrefixes), [&](auto p) { return startsWith(t, p); })) {
      continue;
    }
    if (sub == "branch" && (t == "-a" || t == "--all" || t == "-r" || t == "--remotes" || t == "-v" || t == "-vv" ||
                            t == "--verbose" || t == "--show-current")) {
      continue;
    }
    if (sub == "tag" && startsWith(t, "-n") &&
        std::all_of(t.begin() + 2, t.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      continue;
    }
    return false;
  }
  return !names || list;
}

bool gitSafe(const Command& cmd) {
  // Global options: only those that change nothing but output. -c/--config-env set any
  // configuration (core.pager, core.fsmonitor, ... run programs); -C, --git-dir and --work-tree
  // point at another repository, whose own configuration may run programs; --exec-path picks
  // the programs git runs.
  static constexpr std::string_view kGlobals[] = {"--no-pager",          "-P",
                                                  "--no-optional-locks", "--literal-pathspecs",
                                                  "--glob-pathspecs",    "--noglob-pathspecs",
                                                  "--icase-pathspecs",   "--no-replace-objects"};
  size_t i = 1;
  while (i < cmd.size() && !cmd[i].text.empty() && cmd[i].text[0] == '-') {
    if (std::find(std::begin(kGlobals), std::end(kGlobals), cmd[i].text) == std::end(kGlobals)) return false;
    ++i;
  }
  if (i >= cmd.size() || cmd[i].glob) return false;
  std::string_view sub = cmd[i].text;
  std::vector<const Word*> args;
  for (++i; i < cmd.size(); ++i) {
    if (mayExpandToOption(cmd[i]) || gitArgRefused(cmd[i].text)) return false;
    args.push_back(&cmd[i]);
  }

  static constexpr std::string_view kReaders[] = {"status",   "log",      "diff",      "show",       "blame",
                                                  "ls-files", "ls-tree",  "rev-parse", "rev-list",   "describe",
                                                  "shortlog", "cat-file", "merge-base", "grep"};
  if (std::find(std::begin(kReaders), std::end(kReaders), sub) != std::end(kReaders)) {
    if (sub == "grep") {
      // -O opens the matching files in a pager or any program it names.
      for (const Word* w : args) {
        std::string_view t = w->text;
        if (t.size() > 1 && t[0] == '-' && t[1] != '-' && t.find('O') != std::string_view::npos) return false;
      }
    }
    return true;
  }
  if (sub == "branch" || sub == "tag") return gitBranchOrTagListing(sub, args);
  if (sub == "remote") {
    if (args.empty()) return true;
    if (args.size() == 1 && (args[0]->text == "-v" || args[0]->text == "--verbose")) return true;
    if (args[0]->text != "get-url") return false;  // add, remove, set-url, prune, update, show (fetches)
    size_t names = 0;
    for (size_t k = 1; k < args.size(); ++k) {
      std::string_view t = args[k]->text;
      if (t == "--push" || t == "--all") continue;
      if (t.empty() || t[0] == '-') return false;
      ++names;
    }
    return names == 1;
  }
  // Stashing, applying and dropping change the work tree; listing and showing do not.
  if (sub == "stash") return !args.empty() && (args[0]->text == "list" || args[0]->text == "show");
  // config: even its reading forms print stored credentials; everything else writes.
  return false;
}

// /proc/<pid>/environ holds the environment a process started with, keys included, whatever
// was hidden from the children since; a path into /proc, a glob that could reach it, or the file's
// name is never read without asking.
bool reachesProc(const Word& w) {
  std::string_view t = w.text;
  if (t.find("proc/") != std::string_view::npos || t.find("environ") != std::string_view::npos) return true;
  if (t.size() >= 4 && t.substr(t.size() - 4) == "proc") return true;
  // A glob that starts at the root or home, or climbs out of the directory, may match /proc.
  return w.glob && (startsWith(t, "/") || startsWith(t, "~") || t.find("..") != std::string_view::npos);
}

// tree reads a valued letter's value from the next word and goes on reading the letters after it
// ("-Io x out" is "-I x -o out"), unlike getopt; such a cluster is not read the getopt way.
bool treeClusterSafe(const Word& w) {
  std::string_view t = w.text;
  if (t.size() <= 2 || t[0] != '-' || t[1] == '-') return true;
  return t.find_first_of("ILPo") == std::string_view::npos;
}

bool commandSafe(const Command& cmd) {
  const Word& first = cmd.front();
  if (first.glob) return false;
  if (std::any_of(cmd.begin(), cmd.end(), reachesProc)) return false;
  std::string_view name = first.text;
  if (name == "tree" && !std::all_of(cmd.begin(), cmd.end(), treeClusterSafe)) return false;
  // "tail +f FILE" (the old form of -f) follows the file forever.
  if (name == "tail" && std::any_of(cmd.begin() + 1, cmd.end(), [](const Word& w) { return startsWith(w.text, "+"); })) {
    return false;
  }
  if (name == "git") return gitSafe(cmd);
  if (name == "find") return findSafe(cmd);
  if (name == "sed") return sedSafe(cmd);
  if (name == "printf") return printfSafe(cmd);
  if (name == "gofmt") return gofmtSafe(cmd);
  if (name == "echo") return true;
  for (const Spec& s : kSpecs) {
    if (s.name == name) return optionsSafe(s, cmd);
  }
  return false;
}

}  // namespace

std::optional<std::vector<std::vector<detail::LineWord>>> detail::SplitCommands(std::string_view command) {
  try {
    std::string masked;
    auto commands = splitLine(command, masked);
    if (!commands) return std::nullopt;
    std::vector<std::vector<LineWord>> out;
    for (const auto& cmd : *commands) {
      std::vector<LineWord> words;
      for (const auto& w : cmd) words.push_back({w.text, w.glob});
      out.push_back(std::move(words));
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool detail::IsSafeCommand(std::string_view command) {
  try {
    if (command.empty() || command[0] == ' ' || command[0] == '\t') return false;
    std::string masked;
    auto commands = splitLine(command, masked);
    if (!commands) return false;
    for (const auto& cmd : *commands) {
      if (!commandSafe(cmd)) return false;
    }
    // The dangerous patterns stay a second net over everything but the vetted redirections
    // (">/dev/null" matches the block-device pattern).
    return CheckDangerous(masked).empty();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace orvex::tool::exec
