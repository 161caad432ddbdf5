% batch_main.m - one worker of scripts/batch.sh: keybatch on one shard, its
% counts written to a report file and turned into the exit status (0: nothing
% failed, 1: some entries failed, 2: the call itself was wrong).
%
%   octave-cli batch_main.m MEXDIR TOOLBOX K N THREADS REPORT MODE ARG... [NAME VALUE]...
%
% K 'check' checks the call once (keybatch's 'CheckOnly') and processes nothing
% (with a 'RunFolder' among the options it writes the run's plan there).
% THREADS, when not empty, is the 'Threads' of each keyextract call. REPORT, when
% not empty, receives the line 'done D skipped S failed F total T lost L' once
% keybatch has returned (L: lines its log could not take), read back: a worker
% that ends without it did not finish. Exit status 3: lines of the log were lost. Every argument
% arrives through argv as data: names are never evaluated. An option value that
% reads as a number (or Inf) becomes one, true and false become logicals, a
% value in braces a cell ("{'Unique', true}" or {Unique, true}: entries apart by
% commas or blanks, each read by these same rules, a quoted one a string), a value
% in brackets a row of numbers ("[5 50]"), anything else stays a string for
% keybatch and keyextract to judge.
1;

function v = option_value(s)
t = strtrim(s);
if numel(t) >= 2 && ((t(1) == '{' && t(end) == '}') || (t(1) == '[' && t(end) == ']'))
  v = list_value(t);
elseif ~isempty(regexp(t, '^[+-]?((\d+\.?\d*|\.\d+)([eE][+-]?\d+)?|Inf)$', 'once'))
  v = str2double(t);
elseif any(strcmpi(t, {'true', 'false'}))
  v = strcmpi(t, 'true');
else
  v = s;
end
end

% {A, B, ...} as a cell, [A B ...] as a row of numbers (logical when all are).
function v = list_value(t)
items = list_items(t(2:end - 1));
v = cell(1, numel(items));
for k = 1:numel(items)
  it = items{k};
  if numel(it) >= 2 && any(it(1) == '''"') && it(end) == it(1)
    v{k} = strrep(it(2:end - 1), [it(1) it(1)], it(1));
  else
    v{k} = option_value(it);
  end
end
if t(1) == '['
  if ~all(cellfun(@(x) (isnumeric(x) || islogical(x)) && isscalar(x), v))
    error('keysift:keybatch:badOptions', 'batch.sh: ''%s'' must hold numbers only', t);
  end
  if ~isempty(v) && all(cellfun(@islogical, v))
    v = logical([v{:}]);
  else
    v = cellfun(@double, v);
  end
end
end

% The entries of a list: apart by commas or blanks outside quotes and brackets.
function items = list_items(s)
items = {};
cur = '';
depth = 0;
quote = '';
k = 1;
while k <= numel(s)
  c = s(k);
  if ~isempty(quote)
    cur(end + 1) = c;
    if c == quote && k < numel(s) && s(k + 1) == quote
      cur(end + 1) = c;
      k = k + 1;
    elseif c == quote
      quote = '';
    end
  elseif any(c == '''"')
    quote = c;
    cur(end + 1) = c;
  elseif any(c == '{[')
    depth = depth + 1;
    cur(end + 1) = c;
  elseif any(c == '}]')
    depth = depth - 1;
    cur(end + 1) = c;
  elseif depth == 0 && (c == ',' || isspace(c))
    if ~isempty(cur)
      items{end + 1} = cur;
    end
    cur = '';
  else
    cur(end + 1) = c;
  end
  k = k + 1;
end
if ~isempty(quote) || depth ~= 0
  error('keysift:keybatch:badOptions', 'batch.sh: an unclosed quote or bracket in ''%s''', s);
end
if ~isempty(cur)
  items{end + 1} = cur;
end
end

% a worker stopped by a signal (scancel, a time limit, Ctrl-C) leaves no
% octave-workspace file in the folder it ran in
crash_dumps_octave_core(false);
sigterm_dumps_octave_core(false);
sighup_dumps_octave_core(false);
args = argv();
args = args(:)';
% the built modules first: a native keyextract there comes before the toolbox's
addpath(args{2});
addpath(args{1});
check = strcmp(args{3}, 'check');
shard = [str2double(args{3}), str2double(args{4})];
threads = args{5};
report = args{6};
mode = args{7};
npos = 2 + any(strcmp(mode, {'match', 'pairs'})) + 2 * strcmp(mode, 'colmap');
rest = args(8:end);
status = 2;
try
  if numel(rest) < npos
    error('keysift:keybatch:nargin', 'keybatch: %s needs %d file or folder arguments', mode, npos);
  end
  opts = rest(npos + 1:end);
  for k = 2:2:numel(opts)
    opts{k} = option_value(opts{k});
  end
  if ~isempty(threads)
    opts = [opts, {'Threads', str2double(threads)}];
  end
  if check
    opts = [opts, {'CheckOnly', true, 'Verbose', false}];
    shard = [0 1];
  end
  if strcmp(mode, 'colmap')
    R = keycolmap(rest{1:npos}, opts{:});
    exit(double(R.mapped && isempty(R.model.folder)));   % 1: the mapper made no model
  end
  if ~strcmp(mode, 'pairs')   % one pairing of the whole list: no shards
    opts = [opts, {'Shard', shard}];
  end
  S = keybatch(mode, rest{1:npos}, opts{:});
  lost = 0;
  if isfield(S, 'lost')
    lost = S.lost;
  end
  status = double(S.failed > 0);
  if lost > 0
    status = 3;
  end
  if ~isempty(report)
    line = sprintf('done %d skipped %d failed %d total %d lost %d\n', S.done, S.skipped, ...
                   S.failed, S.total, lost);
    fid = fopen(report, 'w');
    if fid >= 0
      fprintf(fid, '%s', line);
      fclose(fid);
    end
    if fid < 0 || ~strcmp(fileread(report), line)   % a full disk fails no write here
      error('keysift:keybatch:writeFailed', 'batch.sh: cannot write the report %s', report);
    end
  end
catch err
  fprintf(2, '%s\n', err.message);
  status = 2;
end
exit(status);
