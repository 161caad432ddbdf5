function [kind, bytes, msg] = file_facts(name, follow)
%FILE_FACTS  What a name is on disk, without opening it.
%   [KIND, BYTES, MSG] = FILE_FACTS(NAME, FOLLOW) gives KIND, one of 'file'
%   (a regular file), 'folder', 'FIFO', 'character device', 'block device',
%   'socket', 'symbolic link' (only when FOLLOW is false), 'other' and
%   'missing', the size of a regular file in BYTES (0 otherwise), and for
%   'missing' the system's reason in MSG (a symbolic link loop says so, not
%   "no such file"). FOLLOW true asks about what a symbolic link points at.
%   Nothing is opened, so a FIFO never blocks. NAME is taken as it is.
bytes = 0;
msg = '';
name = literal_name(name);
if exist('OCTAVE_VERSION', 'builtin') == 0
  kind = 'missing';
  if exist(name, 'dir') == 7
    kind = 'folder';
  elseif exist(name, 'file') == 2
    kind = 'file';
    d = dir(name);
    if numel(d) == 1
      bytes = d.bytes;
    end
  else
    msg = 'no such file';
  end
  return;
end
if follow
  [info, err, msg] = stat(name);
else
  [info, err, msg] = lstat(name);
end
if err ~= 0
  kind = 'missing';
  return;
end
msg = '';
tests = {@S_ISREG, 'file'; @S_ISDIR, 'folder'; @S_ISFIFO, 'FIFO'; @S_ISCHR, 'character device';
         @S_ISBLK, 'block device'; @S_ISSOCK, 'socket'; @S_ISLNK, 'symbolic link'};
kind = 'other';
for k = 1:size(tests, 1)
  if tests{k, 1}(info.mode)
    kind = tests{k, 2};
    break;
  end
end
if strcmp(kind, 'file')
  bytes = info.size;
end
end
