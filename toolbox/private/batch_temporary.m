function varargout = batch_temporary(what, varargin)
%BATCH_TEMPORARY  The temporary files of keybatch's writers: their names, and the
%   removal of those whose writer is gone.
%   [...] = BATCH_TEMPORARY(WHAT, ...) calls WHAT, one of temporary_name,
%   remove_dead_temporaries, on the other arguments; each is described where it
%   is defined.
persistent fns   % the table of this file's functions, made at the first call
if isempty(fns)
  fns = struct('temporary_name', @temporary_name, ...
               'remove_dead_temporaries', @remove_dead_temporaries);
end
[varargout{1:nargout}] = fns.(what)(varargin{:});
end

% Temporary files are .BASE.tmp-PID-START-NUMBER-HOST.part: the writer's process
% id, its start time (0 where unknown), a number of its own, and its host. No
% output is ever named so (outputs end in .mat).
function name = temporary_name(base)
persistent count
if isempty(count)
  count = 0;
end
count = count + 1;
pid = batch_files('process_id');
name = sprintf('.%s.tmp-%d-%s-%d-%s.part', base, pid, process_start(pid), count, ...
               batch_files('host_name'));
end

% The temporary files in FOLDER whose writer is gone: a process of this host that
% no longer runs (or whose id another process took), or any writer an hour after
% its last write.
function remove_dead_temporaries(folder)
names = batch_files('folder_names', folder);
names = names(strncmp(names, '.', 1));   % (a rerun's folder of outputs: none at once)
me = batch_files('host_name');
for k = 1:numel(names)
  [pid, start, host] = temporary_writer(names{k});
  if isempty(pid)
    continue;
  end
  f = [folder '/' names{k}];
  if (strcmp(host, me) && ~process_alive(pid, start)) || batch_files('file_age', f) > 3600
    batch_files('remove_file', f);
  end
end
end

function [pid, start, host] = temporary_writer(name)
pid = [];
start = '';
host = '';
at = strfind(name, '.tmp-');
if numel(name) < 6 || name(1) ~= '.' || isempty(at) || ~strcmp(name(end - 4:end), '.part')
  return;
end
tail = name(at(end) + 5:end - 5);
dash = find(tail == '-', 3);
if numel(dash) < 3 || any(diff([0 dash]) < 2) || dash(3) == numel(tail)
  return;
end
digits = tail([1:dash(1) - 1, dash(1) + 1:dash(2) - 1, dash(2) + 1:dash(3) - 1]);
if ~all(digits >= '0' & digits <= '9') || ~all(batch_files('is_host_char', tail(dash(3) + 1:end)))
  return;
end
pid = str2double(tail(1:dash(1) - 1));
start = tail(dash(1) + 1:dash(2) - 1);
host = tail(dash(3) + 1:end);
end

% Whether process PID of this host runs, and is the one that started at START
% ('0': unknown). A process that has ended but was not reaped yet (a zombie) runs
% no more. Where none of this can be told, true (the age of its file decides).
function alive = process_alive(pid, start)
now_start = process_start(pid);
if ~strcmp(now_start, '0')
  alive = ~isempty(now_start) && (strcmp(start, '0') || strcmp(start, now_start));
elseif exist('OCTAVE_VERSION', 'builtin')
  [err, msg] = kill(pid, 0);
  alive = err == 0 || isempty(strfind(lower(msg), 'no such process'));
else
  alive = true;
end
end

% The start time of process PID as /proc/PID/stat gives it (clock ticks since
% boot), '' for a process that has ended (a zombie too), '0' where there is no
% /proc to tell.
function start = process_start(pid)
start = '0';
if ~batch_files('is_folder', '/proc/self')
  return;
end
start = '';
fid = fopen(sprintf('/proc/%d/stat', pid), 'r');
if fid < 0
  return;
end
text = fread(fid, Inf, '*char')';
fclose(fid);
fields = batch_names('split_at', text(find(text == ')', 1, 'last') + 2:end), ' ');
if numel(fields) >= 20 && ~any(fields{1}(1) == 'ZX')
  start = fields{20};
end
end
