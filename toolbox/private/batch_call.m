function [listfile, featdir, outdir, opts] = batch_call(mode, args)
%BATCH_CALL  keybatch's call checked: its files and folders, its options
%   (keybatch's own, those for KEYEXTRACT checked by trial calls) and the record its
%   outputs will hold.
%   Every check of the call, before anything is made or processed.
if ~ischar(mode) || ~any(strcmp(mode, {'extract', 'match'}))
  error('keysift:keybatch:badMode', 'keybatch: the first argument must be ''extract'', ''pairs'' or ''match''');
end
if strcmp(mode, 'extract')
  npos = 2;
else
  npos = 3;
end
if numel(args) < npos
  if npos == 2
    error('keysift:keybatch:nargin', 'keybatch: usage: keybatch(''extract'', LIST, OUTDIR, ...)');
  end
  error('keysift:keybatch:nargin', 'keybatch: usage: keybatch(''match'', PAIRS, FEATDIR, OUTDIR, ...)');
end
for k = 1:npos
  if ~ischar(args{k}) || size(args{k}, 1) ~= 1
    error('keysift:keybatch:badArguments', 'keybatch: LIST, FEATDIR and OUTDIR must be file or folder names');
  end
end
listfile = batch_names('absolute_path', args{1});
outdir = batch_names('absolute_path', args{npos});
featdir = '';
if npos == 3
  featdir = batch_names('absolute_path', args{2});
  if ~batch_files('is_folder', featdir)
    error('keysift:keybatch:notFound', 'keybatch: FEATDIR ''%s'' is not a folder', args{2});
  end
end
opts = parse_options(mode, args(npos + 1:end));
if ~batch_files('is_file', listfile)
  error('keysift:keybatch:notFound', 'keybatch: cannot find the list ''%s''', args{1});
end
if strcmp(mode, 'extract')
  opts.extract = extract_options(opts.extract, opts.Threads);
else
  opts.match = match_functions(opts);
end
opts.Worker = ~isempty(opts.RunFolder) && ~opts.CheckOnly;
opts.record = batch_output('output_record', mode, opts);
end

function opts = parse_options(mode, args)
opts = struct('Shard', [0 1], 'Verbose', true, 'Progress', 10, 'Threads', [], 'MinSize', 16, ...
              'CheckOnly', false, 'RunFolder', '', 'Ratio', 0.8, 'Unique', true, ...
              'Verify', true, 'Model', 'fundamental', 'MatchOptions', {{}}, 'VerifyOptions', {{}});
opts.extract = {};
own = {'Shard', 'Verbose', 'Progress', 'Threads', 'MinSize', 'CheckOnly', 'RunFolder'};
if strcmp(mode, 'match')
  own = [own, {'Ratio', 'Unique', 'Verify', 'Model', 'MatchOptions', 'VerifyOptions'}];
end
if mod(numel(args), 2) ~= 0
  error('keysift:keybatch:badOptions', 'keybatch: options must come in ''Name'', value pairs');
end
for k = 1:2:numel(args)
  name = args{k};
  value = args{k + 1};
  if ~ischar(name) || size(name, 1) ~= 1
    error('keysift:keybatch:badOptions', 'keybatch: option names must be strings');
  end
  hit = find(strcmpi(name, own));
  if isempty(hit)
    if strcmp(mode, 'match')
      unknown_option('keybatch', name, own, ' for ''match''');
    end
    theirs = fieldnames(extract_defaults())';
    if ~any(strcmpi(name, theirs))   % the nearest of keybatch's names and keyextract's
      unknown_option('keybatch', name, [own, theirs(~ismember(theirs, own))]);
    end
    opts.extract = [opts.extract, {name, value}];
    continue;
  end
  name = own{hit};
  switch name
    case 'Shard'
      if ~isnumeric(value) || ~isreal(value) || numel(value) ~= 2 || any(value ~= fix(value)) ...
          || ~(value(2) >= 1) || ~(value(1) >= 0) || ~(value(1) < value(2))
        error('keysift:keybatch:badShard', 'keybatch: ''Shard'' must be [K N] with integers 0 <= K < N');
      end
      value = double(value(:)');
    case {'Verbose', 'Verify', 'CheckOnly', 'Unique'}
      value = batch_flag(name, value);
    case 'Threads'
      if ~is_real_scalar(value) || ~(value >= 1) || value ~= fix(value)
        error('keysift:keybatch:badThreads', 'keybatch: ''Threads'' must be a positive integer');
      end
    case 'Progress'
      if ~is_real_scalar(value) || ~(value >= 0)
        error('keysift:keybatch:badProgress', 'keybatch: ''Progress'' must be a non-negative number of seconds');
      end
    case 'MinSize'
      if ~is_real_scalar(value) || ~(value >= 1) || value ~= fix(value)
        error('keysift:keybatch:badMinSize', 'keybatch: ''MinSize'' must be a positive integer');
      end
    case 'Ratio'
      if ~is_real_scalar(value) || ~(value > 0) || ~(value <= 1)
        error('keysift:keybatch:badRatio', 'keybatch: ''Ratio'' must be a number in (0, 1]');
      end
    case 'Model'
      if ~ischar(value)
        error('keysift:keybatch:badModel', 'keybatch: ''Model'' must be a string');
      end
    case 'RunFolder'
      if ~ischar(value) || size(value, 1) ~= 1 || isempty(value)
        error('keysift:keybatch:runFolder', 'keybatch: ''RunFolder'' must be a folder name');
      end
      value = batch_names('absolute_path', value);
    case {'MatchOptions', 'VerifyOptions'}
      if ~iscell(value) || mod(numel(value), 2) ~= 0
        error('keysift:keybatch:badOptions', 'keybatch: ''%s'' must be a cell of ''Name'', value pairs', name);
      end
      value = value(:)';
  end
  opts.(name) = value;
end
end

function ok = is_real_scalar(v)
ok = isnumeric(v) && isreal(v) && isscalar(v) && ~isnan(double(v));
end

% The options of every KEYEXTRACT call: uint8 descriptors unless asked otherwise,
% no per-image printing, and 'Threads' when KEYEXTRACT has it. Trial calls on a
% small image check them once, so a bad option stops the batch before it starts.
function args = extract_options(args, threads)
names = args(1:2:end);
if ~any(strcmpi(names, 'DescriptorClass'))
  args = [args, {'DescriptorClass', 'uint8'}];
end
args = [args, {'Verbose', false}];
trial = zeros(32, 32);
try
  keyextract(trial, args{:});
catch err
  error('keysift:keybatch:badExtractOptions', 'keybatch: the options for keyextract are not valid: %s', err.message);
end
if isempty(threads)
  return;
end
try
  keyextract(trial, args{:}, 'Threads', threads);
  args = [args, {'Threads', threads}];
catch err
  if isempty(strfind(err.message, 'unknown option'))
    error('keysift:keybatch:badThreads', 'keybatch: ''Threads'' %d is refused by keyextract: %s', threads, err.message);
  end
  % this KEYEXTRACT has no 'Threads': the value is not used
end
end

function fns = match_functions(opts)
% which, not exist: a folder named keyverify in the current folder is no function
fns.keymatch = ~isempty(which('keymatch'));
fns.keyverify = opts.Verify && ~isempty(which('keyverify'));
if ~fns.keymatch && ~isempty(opts.MatchOptions)
  error('keysift:keybatch:badMatchOptions', 'keybatch: ''MatchOptions'' needs keymatch, which is not on the path');
end
fns.verify_args = opts.VerifyOptions;
if ~isempty(opts.Model)
  fns.verify_args = [{'Model', opts.Model}, fns.verify_args];
end
end
