function [S, reason] = batch_extract_one(entry, listdir, opts)
%BATCH_EXTRACT_ONE  The features of one entry of keybatch('extract', ...).
S = [];
file = batch_names('path_in', listdir, entry);
reason = check_file(file);
if ~isempty(reason)
  return;
end
try
  [I, reason] = batch_read_image(file);
  if isempty(reason) && (size(I, 1) < opts.MinSize || size(I, 2) < opts.MinSize)
    reason = sprintf('image too small: %d x %d pixels, at least %d x %d needed', ...
                     size(I, 1), size(I, 2), opts.MinSize, opts.MinSize);
  end
  if isempty(reason)
    [S.frames, S.descrs, S.info] = keyextract(I, opts.extract{:});
  end
catch err
  if isempty(reason)
    reason = ['keyextract: ' batch_text('strip_prefix', err.message, 'keyextract: ')];
  end
end
end

function reason = check_file(file)
reason = '';
[kind, bytes, msg] = batch_files('stat_file', file);
if strcmp(kind, 'folder')
  reason = 'is a folder, not an image';
elseif strcmp(kind, 'missing') && ~isempty(strfind(lower(msg), 'no such file'))
  reason = 'file not found';
elseif strcmp(kind, 'missing')
  reason = ['cannot open the file: ' msg];   % a loop of symbolic links, no permission
elseif ~strcmp(kind, 'file')
  reason = sprintf('is a %s, not an image file', kind);
elseif bytes == 0
  reason = 'empty file (0 bytes)';
else
  [fid, msg] = fopen(file, 'r');
  if fid < 0
    reason = ['cannot open the file: ' msg];
  else
    fclose(fid);
  end
end
end
