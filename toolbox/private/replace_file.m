function varargout = replace_file(action, varargin)
%REPLACE_FILE  Write a file in full or not at all.
%   [FID, PART] = REPLACE_FILE('open', FILE, WHO) opens a new file PART beside
%   FILE for writing. REPLACE_FILE('close', FID, PART, FILE, WHO) closes it and,
%   when every write went through, puts it in FILE's place in one rename, so
%   that FILE is either what it was or the whole new text, never a part of it;
%   otherwise PART is removed and FILE left as it was. WHO names the caller in
%   the errors, which give the system's reason. Names are used as they are,
%   never handed to a shell.
%   A name starting with '~' is a file or folder of the current folder: the
%   host's fopen would read it as the home folder. PART is unique to the process
%   and the call (its id, a count of its calls, the time); the caller's random
%   number generators are left alone. A FILE that exists and is not a regular
%   file (a FIFO, a device, a symbolic link) is refused: the rename would put a
%   regular file in its place. (A folder's place the rename cannot take.)
switch action
  case 'open'
    [file, who] = varargin{:};
    kind = file_facts(file, false);
    if ~any(strcmp(kind, {'file', 'missing', 'folder'}))
      error(['keysift:' who ':notRegularFile'], ...
            '%s: ''%s'' is a %s, not a regular file: it is not replaced', who, file, kind);
    end
    part = sprintf('%s.part-%d-%d-%d', literal_name(file), process_id(), next_count(), ...
                   floor(mod(now, 1) * 86400e6));
    [fid, msg] = fopen(part, 'w');
    if fid < 0
      error(['keysift:' who ':writeFailed'], '%s: cannot write ''%s'': %s', who, file, msg);
    end
    varargout = {fid, part};
  case 'close'
    [fid, part, file, who] = varargin{:};
    failed = ferror(fid);
    status = fclose(fid);
    if isempty(failed) && status ~= 0
      failed = 'the file could not be closed';
    end
    if isempty(failed)
      if exist('OCTAVE_VERSION', 'builtin') ~= 0
        [err, failed] = rename(part, literal_name(file));
        if err == 0
          failed = '';
        end
      else
        [ok, failed] = movefile(part, literal_name(file), 'f');
        if ok
          failed = '';
        end
      end
    end
    if ~isempty(failed)
      if exist(part, 'file') == 2
        if exist('OCTAVE_VERSION', 'builtin') ~= 0
          unlink(part);   % delete would expand patterns in the name
        else
          delete(part);
        end
      end
      error(['keysift:' who ':writeFailed'], '%s: writing ''%s'' failed: %s', who, file, failed);
    end
end
end

function n = next_count()
persistent count
if isempty(count)
  count = 0;
end
count = count + 1;
n = count;
end

function pid = process_id()
if exist('OCTAVE_VERSION', 'builtin') ~= 0
  pid = getpid();
else
  pid = feature('getpid');
end
end
