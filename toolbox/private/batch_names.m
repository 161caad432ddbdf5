function varargout = batch_names(what, varargin)
%BATCH_NAMES  The lines of keybatch's lists and pairs files, and the names in
%   them, byte by byte (a name is any bytes).
%   [...] = BATCH_NAMES(WHAT, ...) calls WHAT, one of read_entries, split_pair,
%   output_key, normalised_parts, split_at, join_parts, split_name, path_in,
%   absolute_path, on the other arguments; each is described where it is defined.
persistent fns   % the table of this file's functions, made at the first call
if isempty(fns)
  fns = struct('read_entries', @read_entries, 'split_pair', @split_pair, ...
               'output_key', @output_key, 'normalised_parts', @normalised_parts, ...
               'split_at', @split_at, 'join_parts', @join_parts, 'split_name', @split_name, ...
               'path_in', @path_in, 'absolute_path', @absolute_path);
end
[varargout{1:nargout}] = fns.(what)(varargin{:});
end

% The lines of the list, as bytes: split at line feeds, a CR before one dropped,
% blank lines left out.
function entries = read_entries(file)
text = fileread(file);
if isempty(text) || text(end) ~= char(10)
  text = [text char(10)];
end
ends = find(text == char(10));          % each line's line feed
starts = [1, ends(1:end - 1) + 1];
stop = ends - 1;                         % each line's last byte, a CR before its LF dropped
cr = stop >= starts & text(max(stop, 1)) == char(13);
stop(cr) = stop(cr) - 1;
% a line of blanks only is no entry: count each line's other bytes
filled = cumsum(~isspace(text));
before = [0, filled(1:end - 1)];
keep = stop >= starts;
keep(keep) = filled(stop(keep)) - before(starts(keep)) > 0;
starts = starts(keep);
stop = stop(keep);
if isempty(starts)
  entries = {};
  return;
end
% the entries and the bytes between them, cut apart in one call
lengths = [starts(1:min(end, 1)) - 1, reshape([stop - starts + 1; [starts(2:end), numel(text) + 1] - stop - 1], 1, [])];
pieces = mat2cell(text, 1, lengths);
entries = pieces(2:2:end);
end

% A pairs line: two names separated by tabs (a name in double quotes there is
% unquoted), or by blanks, each name then either plain (no blank, no quote) or in
% double quotes with a quote inside written twice. Anything else is refused.
function [a, b, reason] = split_pair(line)
a = '';
b = '';
reason = '';
if any(line == char(9))
  parts = split_at(line, char(9));
  parts = parts(~cellfun(@isempty, parts));
  for k = 1:numel(parts)
    if parts{k}(1) == '"'
      [name, rest, reason] = quoted_name(parts{k});
      if isempty(reason) && ~isempty(rest)
        reason = 'a quoted name must end at its closing double quote';
      end
      parts{k} = name;
    end
  end
else
  [parts, reason] = blank_separated(line);
end
if isempty(reason) && numel(parts) ~= 2
  reason = 'a pair line must hold two image names';
end
if ~isempty(reason)
  return;
end
a = parts{1};
b = parts{2};
end

function [parts, reason] = blank_separated(line)
parts = {};
reason = '';
while true
  line = line(find(~isspace(line), 1):end);
  if isempty(line)
    return;
  end
  if line(1) == '"'
    [name, line, reason] = quoted_name(line);
    if isempty(reason) && ~isempty(line) && ~isspace(line(1))
      reason = 'a closing double quote must be followed by a blank or the end of the line';
    end
  else
    stop = find(isspace(line), 1);
    if isempty(stop)
      stop = numel(line) + 1;
    end
    name = line(1:stop - 1);
    line = line(stop:end);
    if any(name == '"')
      reason = ['a name holding a double quote must be in double quotes (the quote ' ...
                'written twice), or the two names separated by a tab'];
    end
  end
  if ~isempty(reason)
    return;
  end
  parts{end + 1} = name; %#ok<AGROW>
end
end

% The name in double quotes at the start of S (a quote inside written twice) and
% what follows it.
function [name, rest, reason] = quoted_name(s)
name = '';
rest = '';
reason = '';
k = 2;
while k <= numel(s)
  if s(k) ~= '"'
    k = k + 1;
  elseif k < numel(s) && s(k + 1) == '"'
    k = k + 2;
  else
    name = strrep(s(2:k - 1), '""', '"');
    rest = s(k + 1:end);
    return;
  end
end
reason = 'a double quote that opens a name is not closed';
end

% The path of NAME under the output folder, and the file it names (SOURCE, its
% absolute path with '.' and '..' resolved): relative to the list's folder (BASE
% its parts); a name that is absolute or climbs out of that folder keeps its
% absolute path, without the leading separator.
function [key, source] = output_key(name, base, listdir)
parts = normalised_parts(path_in(listdir, name));
source = ['/' join_parts(parts)];
if numel(parts) > numel(base) && isequal(parts(1:numel(base)), base)
  parts = parts(numel(base) + 1:end);
end
key = join_parts(parts);
end

function parts = normalised_parts(p)
if ispc
  p(p == '\') = '/';
end
raw = split_at(p, '/');
parts = {};
for k = 1:numel(raw)
  s = raw{k};
  if isempty(s) || strcmp(s, '.')
    continue;
  elseif strcmp(s, '..')
    if ~isempty(parts)
      parts(end) = [];
    end
  else
    parts{end + 1} = s; %#ok<AGROW>
  end
end
if ~isempty(parts) && numel(parts{1}) == 2 && parts{1}(2) == ':' && isletter(parts{1}(1))
  parts{1} = parts{1}(1);   % a drive letter becomes a folder name
end
end

% Byte-wise string helpers: Octave's regexp, fullfile and strsplit refuse a name
% that is not valid UTF-8, and a name is any bytes.
function parts = split_at(s, c)
cut = [0, find(s == c), numel(s) + 1];
parts = cell(1, numel(cut) - 1);
for k = 1:numel(cut) - 1
  parts{k} = s(cut(k) + 1:cut(k + 1) - 1);
end
end

function s = join_parts(parts)
s = '';
for k = 1:numel(parts)
  if k > 1
    s = [s '/']; %#ok<AGROW>
  end
  s = [s parts{k}]; %#ok<AGROW>
end
end

function [folder, base] = split_name(f)
cut = find(f == '/', 1, 'last');
folder = f(1:cut - 1);
base = f(cut + 1:end);
end

function f = path_in(folder, name)
if is_absolute(name)
  f = name;
else
  f = [folder '/' name];
end
end

function ok = is_absolute(p)
if ispc
  ok = numel(p) >= 1 && any(p(1) == '/\') || ...
       (numel(p) >= 3 && isletter(p(1)) && p(2) == ':' && any(p(3) == '/\'));
else
  ok = ~isempty(p) && p(1) == '/';
end
end

function p = absolute_path(p)
p = path_in(pwd, p);
end
