## [lines, vm] = limited_calls (KB, SETUP, CALLS) - the calls CALLS (a cell of
## Octave expressions) run one after another in a child Octave under ulimit -v KB,
## with this Octave's path, after the lines SETUP (a cell): for each call a line,
## "no error VMSIZE" (the child's VmSize in kB after it) or "IDENTIFIER|MESSAGE" of
## its error, and vm, the VMSIZE of each line (NaN for an error); {} where there
## is no bash. The tests of the native parts' memory checks run so, as a job under
## a cluster's memory limit would.
function [lines, vm] = limited_calls (kb, setup, calls)
  lines = {};
  vm = [];
  if (! isunix () || system ("command -v bash > /dev/null") != 0)
    return;
  endif
  script = [tempname() ".m"];
  fid = fopen (script, "w");
  fprintf (fid, "%s\n", ["addpath ('" strrep(path (), "'", "''") "');"], setup{:});
  fprintf (fid, "vm = @() regexp (fileread ('/proc/self/status'), 'VmSize:\\s*(\\d+)', 'tokens'){1}{1};\n");
  for k = 1:numel (calls)
    fprintf (fid, "try\n  %s;\n  printf ('no error %%s\\n', vm ());\n", calls{k});
    fprintf (fid, "catch e\n  printf ('%%s|%%s\\n', e.identifier, e.message);\nend\n");
  endfor
  fclose (fid);
  octave = fullfile (OCTAVE_HOME (), "bin", "octave-cli");
  [~, out] = system (sprintf ("ulimit -v %d; '%s' --no-gui --norc --quiet '%s' 2>&1", kb, octave, script));
  unlink (script);
  lines = strsplit (strtrim (out), "\n");
  lines = lines(! cellfun (@isempty, regexp (lines, "^(keysift|no error)")));
  vm = cellfun (@(l) str2double (regexp (l, '^no error (\d+)$', "tokens", "once"){1}), lines, "ErrorHandler", @(~, l) NaN);
endfunction
