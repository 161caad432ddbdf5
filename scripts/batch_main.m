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
% reads as a number (or Inf) becomes one, true and false become logicals,
% anything else stays a string for keybatch and keyextract to judge.
1;

function v = option_value(s)
if ~isempty(regexp(s, '^[+-]?((\d+\.?\d*|\.\d+)([eE][+-]?\d+)?|Inf)$', 'once'))
  v = str2double(s);
elseif any(strcmpi(s, {'true', 'false'}))
  v = strcmpi(s, 'true');
else
  v = s;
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
npos = 2 + any(strcmp(mode, {'match', 'pairs'}));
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
