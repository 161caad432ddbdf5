function varargout = batch_log(what, varargin)
%BATCH_LOG  keybatch's log: lines that are never lost silently, failed entries,
%   the end of the summary line.
%   [...] = BATCH_LOG(WHAT, ...) calls WHAT, one of log_write, count_failure,
%   end_summary_line, on the other arguments; each is described where it is
%   defined.
persistent fns   % the table of this file's functions, made at the first call
if isempty(fns)
  fns = struct('log_write', @log_write, 'count_failure', @count_failure, ...
               'end_summary_line', @end_summary_line);
end
[varargout{1:nargout}] = fns.(what)(varargin{:});
end

% A line (or lines) TEXT appended to the log S.log, which is opened and closed
% for it: of several writers (two runs into one folder) each line is whole. The
% host reports no failed write (a full disk), so the file's size tells: a line
% that did not reach the file goes to stderr instead, and S.lost counts it.
function S = log_write(S, text)
before = batch_files('file_size', S.log);
fid = fopen(S.log, 'a');
written = fid >= 0;
if written
  fprintf(fid, '%s', text);
  written = fclose(fid) == 0 && batch_files('file_size', S.log) >= before + numel(text);
end
if ~written
  S.lost = S.lost + sum(text == char(10));
  fprintf(2, 'keybatch: not written to the log %s: %s', S.log, text);
end
end

% An entry that failed: counted, listed in S and written to the log.
function S = count_failure(S, entry, reason)
S.failed = S.failed + 1;
S.failures(end + 1, :) = {entry, reason};
S = log_write(S, sprintf('failed\t%s\t%s\n', batch_text('log_text', entry), ...
                         batch_text('log_text', batch_text('one_line', reason))));
end

% The end of the summary line on the screen: where the failures are listed.
function end_summary_line(S)
if S.failed > 0
  fprintf(1, '; the failures are listed in %s', S.log);
end
fprintf(1, '\n');
batch_files('flush_file', 1);
end
