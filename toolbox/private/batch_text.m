function varargout = batch_text(what, varargin)
%BATCH_TEXT  The texts of keybatch's messages and log.
%   [...] = BATCH_TEXT(WHAT, ...) calls WHAT, one of one_line, log_text,
%   strip_prefix, option_text, on the other arguments; each is described where it
%   is defined.
persistent fns   % the table of this file's functions, made at the first call
if isempty(fns)
  fns = struct('one_line', @one_line, 'log_text', @log_text, 'strip_prefix', @strip_prefix, ...
               'option_text', @option_text);
end
[varargout{1:nargout}] = fns.(what)(varargin{:});
end

function s = one_line(s)
s(s == char(10) | s == char(13)) = ' ';
end

% A name as the log writes it: a tab as \t and other control characters as \xHH,
% so that a log line keeps its three tab-separated fields.
function s = log_text(s)
bad = find(s < 32 | s == 127);
for k = fliplr(bad)
  if s(k) == char(9)
    code = '\t';
  else
    code = sprintf('\\x%02X', double(s(k)));
  end
  s = [s(1:k - 1) code s(k + 1:end)];
end
end

function s = strip_prefix(s, p)
if strncmp(s, p, numel(p))
  s = s(numel(p) + 1:end);
end
end

% The options as text for the log: names and values, numbers and strings.
function words = option_text(args)
words = cell(1, numel(args));
for k = 1:numel(args)
  v = args{k};
  if ischar(v)
    words{k} = v;
  elseif (isnumeric(v) || islogical(v)) && numel(v) <= 4
    words{k} = mat2str(double(v));
  else
    words{k} = sprintf('<%s %s>', class(v), mat2str(size(v)));
  end
end
end
