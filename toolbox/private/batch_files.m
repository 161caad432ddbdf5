function varargout = batch_files(what, varargin)
%BATCH_FILES  Files, folders and processes as keybatch asks about them, the same
%   on Octave and MATLAB.
%   [...] = BATCH_FILES(WHAT, ...) calls WHAT, one of is_file, is_folder,
%   stat_file, file_size, folder_names, rename_file, link_file, remove_file,
%   process_id, host_name, is_host_char, file_age, flush_file, make_folder,
%   ensure_folder, on the other arguments; each is described where it is defined.
persistent fns   % the table of this file's functions, made at the first call
if isempty(fns)
  fns = struct('is_file', @is_file, 'is_folder', @is_folder, 'stat_file', @stat_file, ...
               'file_size', @file_size, 'folder_names', @folder_names, ...
               'rename_file', @rename_file, 'link_file', @link_file, ...
               'remove_file', @remove_file, 'process_id', @process_id, ...
               'host_name', @host_name, 'is_host_char', @is_host_char, ...
               'file_age', @file_age, 'flush_file', @flush_file, ...
               'make_folder', @make_folder, 'ensure_folder', @ensure_folder);
end
[varargout{1:nargout}] = fns.(what)(varargin{:});
end

% isfile and isfolder of Octave drop the blanks at the end of a name
function ok = is_file(f)
ok = file_kind(f, 'file');
end

function ok = is_folder(f)
ok = file_kind(f, 'folder');
end

function ok = file_kind(f, kind)
if exist('OCTAVE_VERSION', 'builtin')
  [info, err] = stat(f);
  ok = err == 0 && ((strcmp(kind, 'file') && S_ISREG(info.mode)) || ...
                    (strcmp(kind, 'folder') && S_ISDIR(info.mode)));
elseif strcmp(kind, 'file')
  ok = isfile(f);
else
  ok = isfolder(f);
end
end

% What F is ('file', 'folder', 'missing' or a special file), its size when a
% regular file, and the system's reason when it cannot be told (missing: not
% found, a loop of symbolic links). Nothing is opened: a FIFO never blocks.
function [kind, bytes, msg] = stat_file(f)
bytes = 0;
msg = '';
if exist('OCTAVE_VERSION', 'builtin')
  [info, err, msg] = stat(f);
  if err ~= 0
    kind = 'missing';
    return;
  end
  if S_ISREG(info.mode)
    kind = 'file';
    bytes = info.size;
  elseif S_ISDIR(info.mode)
    kind = 'folder';
  else
    kind = 'special file (a FIFO, a device or a socket)';
  end
elseif isfolder(f)
  kind = 'folder';
elseif isfile(f)
  kind = 'file';
  d = dir(f);
  bytes = d.bytes;
else
  kind = 'missing';
  msg = 'no such file';
end
end

% The size of file F in bytes, 0 when there is none.
function bytes = file_size(f)
bytes = 0;
if exist('OCTAVE_VERSION', 'builtin')
  [info, err] = stat(f);
  if err == 0
    bytes = info.size;
  end
else
  d = dir(f);
  if numel(d) == 1
    bytes = d.bytes;
  end
end
end

function names = folder_names(folder)
% readdir takes the name literally; dir would read '[', '*' and '?' as patterns
names = {};
if exist('OCTAVE_VERSION', 'builtin')
  [found, err] = readdir(folder);
  if err == 0
    names = found;
  end
elseif isfolder(folder)
  d = dir(folder);
  names = {d.name};
end
end

function [ok, msg] = rename_file(from, to)
% Octave's movefile goes through a shell command; rename is the system call
if exist('OCTAVE_VERSION', 'builtin')
  [err, msg] = rename(from, to);
  ok = err == 0;
else
  [ok, msg] = movefile(from, to, 'f');
end
end

% A second name TO for the file FROM, made only when TO does not exist (THERE
% tells that it did); where the host or the file system has no hard links, OK
% and THERE are false.
function [ok, msg, there] = link_file(from, to)
ok = false;
msg = '';
there = false;
if exist('OCTAVE_VERSION', 'builtin')
  [err, msg] = link(from, to);
  ok = err == 0;
  there = ~ok && is_file(to);
elseif exist(to, 'file')
  there = true;
end
end

% Remove the file F. Another process may remove it first (two workers clearing the
% same dead writer's temporary): a file already gone is no failure.
function remove_file(f)
if ~is_file(f)
  return;
end
if exist('OCTAVE_VERSION', 'builtin')
  [err, msg] = unlink(f);   % delete would expand patterns in the name
  if err ~= 0 && is_file(f)
    error('keysift:keybatch:removeFailed', 'keybatch: cannot remove %s: %s', f, msg);
  end
else
  state = warning('off', 'MATLAB:DELETE:FileNotFound');
  delete(f);
  warning(state);
end
end

function pid = process_id()
if exist('OCTAVE_VERSION', 'builtin')
  pid = getpid();
else
  pid = feature('getpid');
end
end

% This host's name as it goes into temporary names: up to its first dot, other
% characters than letters, digits and '-' made '-'.
function h = host_name()
persistent name
if isempty(name)
  if exist('OCTAVE_VERSION', 'builtin')
    name = gethostname();
  else
    name = char(java.net.InetAddress.getLocalHost().getHostName());
  end
  dot = find(name == '.', 1);
  if ~isempty(dot)
    name = name(1:dot - 1);
  end
  name(~is_host_char(name)) = '-';
  if isempty(name)
    name = 'host';
  end
end
h = name;
end

function ok = is_host_char(c)
ok = (c >= 'a' & c <= 'z') | (c >= 'A' & c <= 'Z') | (c >= '0' & c <= '9') | c == '-';
end

% Seconds since the last write of F.
function t = file_age(f)
t = 0;
if exist('OCTAVE_VERSION', 'builtin')
  [info, err] = stat(f);
  if err == 0
    t = time() - info.mtime;
  end
else
  d = dir(f);
  if numel(d) == 1
    t = (now - d.datenum) * 86400;
  end
end
end

function flush_file(fid)
if exist('OCTAVE_VERSION', 'builtin')
  fflush(fid);
end
end

function make_folder(f)
[ok, msg] = ensure_folder(f);
if ~ok
  error('keysift:keybatch:writeFailed', 'keybatch: cannot make the folder ''%s'': %s', f, msg);
end
end

% Workers of other shards make the same folders at the same time: a mkdir that
% fails because another made the folder (or one of its parents) first is no failure.
function [ok, msg] = ensure_folder(f)
msg = '';
for attempt = 1:3
  ok = is_folder(f);
  if ok
    return;
  end
  [ok, msg] = mkdir(f);
  if ok
    return;
  end
end
ok = is_folder(f);
end
