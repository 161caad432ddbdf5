## assert_refused (LINE, FN, SUBJECT, WHAT_FOR, ADVICE, KB) - LINE, one of
## limited_calls' lines, is FN's refusal of a call under ulimit -v KB:
## keysift:FN:outOfMemory, with "FN: SUBJECT needs about N GB of memory WHAT_FOR,
## more than the L GB this process can have (MemAvailable ..., cgroup memory.max
## ..., RLIMIT_AS R GB left); ADVICE...", N above L and L within the limit.
function assert_refused (line, fn, subject, what_for, advice, kb)
  e = @(s) regexptranslate ("escape", s);
  t = regexp (line, ["^keysift:" fn ":outOfMemory\\|" fn ": " e(subject) " needs about ([0-9.]+) GB of memory " ...
                     e(what_for) ", more than the ([0-9.]+) GB this process can have \\(MemAvailable [0-9.]+ GB, " ...
                     "cgroup memory.max (no limit|[0-9.]+ [MG]B left), RLIMIT_AS ([0-9.]+) GB left\\); " e(advice)], ...
              "tokens");
  assert (! isempty (t), line);
  assert (str2double (t{1}{1}) > str2double (t{1}{2}), line);
  assert (str2double (t{1}{2}) <= kb * 1024 / 1e9 + 0.05, line);
endfunction
