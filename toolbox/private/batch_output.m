function varargout = batch_output(what, varargin)
%BATCH_OUTPUT  keybatch's outputs: the ones there, their records of what made
%   them, and writing one in full or not at all.
%   [...] = BATCH_OUTPUT(WHAT, ...) calls WHAT, one of existing_output,
%   output_record, check_records, check_writable, write_output, on the other
%   arguments; each is described where it is defined.
persistent fns   % the table of this file's functions, made at the first call
if isempty(fns)
  fns = struct('existing_output', @existing_output, 'output_record', @output_record, ...
               'check_records', @check_records, 'check_writable', @check_writable, ...
               'write_output', @write_output);
end
[varargout{1:nargout}] = fns.(what)(varargin{:});
end

% An output counts as there when it loads and holds its variables; one that does
% not (cut short by a full disk, say) is named in BROKEN and made again. One made
% by other options or another version (its record, S.provenance, differs from
% RECORD) is no output of this run: it fails with the reason (REFUSED), and stays.
function [have, broken, refused] = existing_output(out, mode, record)
have = false;
broken = '';
refused = '';
if ~batch_files('is_file', out)
  return;
end
try
  T = load(out, '-mat');
catch err
  broken = err.message;
  return;
end
need = {'frames', 'descrs', 'info'};
if strcmp(mode, 'match')
  need = {'matches', 'distances', 'image1', 'image2'};
end
missing = need(~isfield(T, need));
if ~isempty(missing)
  broken = ['it holds no ' strjoin(missing, ', ')];
  return;
end
refused = record_difference(T, record);
have = isempty(refused);
if ~have
  refused = sprintf(['its output %s was made %s; delete it (or choose another output folder) ' ...
                     'to make it with these'], out, refused);
end
end

% How the output T's record differs from RECORD ('' when it does not): the first
% option whose value differs, or the version.
function why = record_difference(T, record)
why = '';
if ~isfield(T, 'provenance') || ~isstruct(T.provenance) || ~isfield(T.provenance, 'options') ...
    || ~isfield(T.provenance, 'version')
  why = 'by an earlier keybatch, which recorded no options';
  return;
end
theirs = T.provenance.options;
mine = record.options;
if ~iscellstr(theirs) || mod(numel(theirs), 2) ~= 0
  why = 'with a record of its options that does not read (no names and values as text)';
  return;
end
if isequal(size(theirs), size(mine)) && all(strcmp(theirs, mine))
  names = {};   % the record of these settings, word for word: no option to compare
else
  theirs = normalised_options(theirs, record.mode);
  names = unique([theirs(1:2:end), mine(1:2:end)]);
end
for k = 1:numel(names)
  a = option_value_text(mine, names{k});
  b = option_value_text(theirs, names{k});
  if ~strcmp(a, b)
    why = sprintf('with other options: ''%s'' %s there, %s here', names{k}, b, a);
    return;
  end
end
if ~strcmp(T.provenance.version, record.version)
  why = sprintf('by keysift %s, not by this one (%s)', T.provenance.version, record.version);
end
end

function t = option_value_text(words, name)
hit = find(strcmp(words(1:2:end), name), 1);
t = '(not given)';
if ~isempty(hit)
  t = words{2 * hit};
end
end

% The record every output of a run holds (S.provenance): what made it, the
% options that change its contents (normalised_options) and the toolbox's version.
function record = output_record(mode, opts)
if strcmp(mode, 'extract')
  args = opts.extract;
else
  args = [{'ratio', opts.Ratio, 'unique', opts.Unique, 'verify', opts.Verify, 'model', opts.Model}, ...
          opts.MatchOptions, opts.VerifyOptions];
end
words = [lower(args(1:2:end)); batch_text('option_text', args(2:2:end))];
record = struct('mode', mode, 'options', {normalised_options(words(:)', mode)}, ...
                'version', toolbox_version());
end

% The options WORDS of a record (names in lower case, values as text) as the
% functions that take them resolve them, so that equal settings compare equal: of
% a name given twice the last, the defaults of the options not given (of
% KEYEXTRACT, and keybatch's own for 'match'; records of earlier versions hold
% the given ones only), a descriptor class in lower case; in the order of the
% names, without 'verbose' and 'threads' (the same bits on every thread count).
function words = normalised_options(words, mode)
names = words(1:2:end);
values = words(2:2:end);
if strcmp(mode, 'extract')
  D = extract_defaults();
  D = rmfield(D, {'Mask', 'Frames', 'Verbose', 'Threads'});   % no value when not given
  defaults = [lower(fieldnames(D))'; batch_text('option_text', struct2cell(D)')];
else
  defaults = {'ratio', 'unique', 'verify', 'model'; '0.8', '1', '1', 'fundamental'};
end
names = [defaults(1, :), names];
values = [defaults(2, :), values];
at = strcmp(names, 'descriptorclass');
values(at) = lower(values(at));
[names, last] = unique(names, 'last');
values = values(last);
keep = ~ismember(names, {'verbose', 'threads'});
words = [names(keep); values(keep)];
words = words(:)';
end

% The version of the toolbox, from its DESCRIPTION (beside the toolbox in the
% checkout, in the package's folder where installed).
function v = toolbox_version()
persistent version
if isempty(version)
  here = fileparts(mfilename('fullpath'));
  version = 'unknown';
  for f = {[here '/../package/DESCRIPTION'], [here '/packinfo/DESCRIPTION'], ...
           [here '/../packinfo/DESCRIPTION']}
    if batch_files('is_file', f{1})
      text = fileread(f{1});
      at = strfind(text, 'Version:');
      if ~isempty(at)
        line = strtok(text(at(1) + 8:end), char(10));
        version = strtrim(line);
        break;
      end
    end
  end
end
v = version;
end

% The call's refusal when the first outputs of the plan already there were made
% by other options or another version: a rerun over them would mix the two.
function check_records(plan, mode, record)
checked = 0;
for e = plan.order(1:min(end, 100))
  if isempty(plan.reason{e}) && plan.first(e) == 0 && batch_files('is_file', plan.out{e})
    [~, ~, refused] = existing_output(plan.out{e}, mode, record);
    if ~isempty(refused)
      error('keysift:keybatch:otherOptions', ...
            'keybatch: the output folder holds outputs made otherwise: %s', refused);
    end
    checked = checked + 1;
    if checked == 3
      return;
    end
  end
end
end

% The call's refusal of an output folder this process cannot write in.
function check_writable(outdir)
probe = [outdir '/' batch_temporary('temporary_name', 'keybatch-check')];
[fid, msg] = fopen(probe, 'w');
ok = fid >= 0;
if ok
  fprintf(fid, 'keybatch\n');
  ok = fclose(fid) == 0 && batch_files('file_size', probe) == 9;
  msg = 'what was written does not reach the file (is the disk full?)';
end
batch_files('remove_file', probe);
if ~ok
  error('keysift:keybatch:notWritable', 'keybatch: cannot write in the output folder ''%s'': %s', ...
        outdir, msg);
end
end

% Write S to a temporary file of this process beside OUT, read it back, and only
% then give it OUT's name: as a new link, so that of two runs writing the same
% output the first keeps it and the second counts it as there (SKIPPED), or by a
% rename over a REPLACE'd output that did not load.
function [skipped, reason] = write_output(out, folder, base, S, mode, replace, record)
skipped = false;
reason = '';
[ok, msg] = batch_files('ensure_folder', folder);
if ~ok
  reason = sprintf('cannot make the folder %s: %s', folder, msg);
  return;
end
tmp = [folder '/' batch_temporary('temporary_name', base)];
try
  % uncompressed: zlib took 5.8 ms of a 1 MP image's 150 ms, for 18 % less space
  save(tmp, '-v6', '-struct', 'S');
  why = read_back(tmp, S);
catch err
  why = err.message;
end
if ~isempty(why)
  batch_files('remove_file', tmp);
  reason = sprintf('cannot write %s: %s', out, why);
  return;
end
if ~replace
  [ok, msg, there] = batch_files('link_file', tmp, out);
  if ~ok && there
    skipped = existing_output(out, mode, record);   % another run wrote it first
    replace = ~skipped;                     % unless what it left does not load
  elseif ~ok
    replace = true;   % no hard links here: a rename, as for a replaced output
  end
  if ~replace
    batch_files('remove_file', tmp);
  end
end
if replace
  [ok, msg] = batch_files('rename_file', tmp, out);
  if ~ok
    batch_files('remove_file', tmp);
    reason = sprintf('cannot rename %s to %s: %s', tmp, out, msg);
  end
end
end

% Empty when the file TMP holds S, else what differs. (Octave's save reports no
% error when the disk fills up; the file is cut short.)
function why = read_back(tmp, S)
why = '';
try
  T = load(tmp, '-mat');
catch err
  why = ['what was written does not load back (is the disk full?): ' err.message];
  return;
end
names = fieldnames(S);
for k = 1:numel(names)
  if ~isfield(T, names{k}) || ~same_value(T.(names{k}), S.(names{k}))
    why = sprintf('what was written does not hold %s as computed (is the disk full?)', names{k});
    return;
  end
end
end

function ok = same_value(a, b)
if iscellstr(b) && iscellstr(a)   % (the record's options: all at once)
  ok = isequal(size(a), size(b)) && all(strcmp(a(:), b(:)));
elseif isstruct(b) || iscell(b)
  ok = strcmp(class(a), class(b)) && isequal(size(a), size(b));
  if isstruct(b)
    ok = ok && isequal(sort(fieldnames(a)), sort(fieldnames(b)));
    for k = 1:numel(b) * ok
      f = fieldnames(b);
      for j = 1:numel(f)
        ok = ok && same_value(a(k).(f{j}), b(k).(f{j}));
      end
    end
  else
    for k = 1:numel(b) * ok
      ok = ok && same_value(a{k}, b{k});
    end
  end
elseif isnumeric(b) || islogical(b) || ischar(b)
  ok = (isempty(a) && isempty(b)) || (strcmp(class(a), class(b)) && isequaln(a, b));
else
  ok = true;   % what the file format cannot compare (a function handle, an object)
end
end
