function varargout = batch_run(what, varargin)
%BATCH_RUN  The folder a run of scripts/batch.sh shares: its plan, the claims of
%   its entries and the progress marks of its workers.
%   [...] = BATCH_RUN(WHAT, ...) calls WHAT, one of write_plan, read_plan, claim,
%   progress_file, put_mark, close_file, on the other arguments; each is
%   described where it is defined.
persistent fns   % the table of this file's functions, made at the first call
if isempty(fns)
  fns = struct('write_plan', @write_plan, 'read_plan', @read_plan, 'claim', @claim, ...
               'progress_file', @progress_file, 'put_mark', @put_mark, ...
               'close_file', @close_file);
end
[varargout{1:nargout}] = fns.(what)(varargin{:});
end

% The plan of a run, made once by its check step and read by every worker, beside
% the list and output folder it is for.
function write_plan(folder, plan, mode, listfile, outdir)
batch_files('make_folder', [folder '/claims']);
file = [folder '/plan-' mode '.mat'];
try
  if exist('OCTAVE_VERSION', 'builtin')
    save('-binary', file, 'plan', 'listfile', 'outdir');   % the quickest to write and read
  else
    save(file, '-v7', 'plan', 'listfile', 'outdir');
  end
catch err
  error('keysift:keybatch:runFolder', 'keybatch: cannot write the plan of the run in %s: %s', ...
        folder, err.message);
end
fid = fopen([folder '/claims/.token'], 'w');
if fid < 0 || fclose(fid) ~= 0
  error('keysift:keybatch:runFolder', 'keybatch: cannot write in the run folder %s', folder);
end
end

function plan = read_plan(folder, mode, listfile, outdir)
file = [folder '/plan-' mode '.mat'];
try
  T = load(file);
catch err
  error('keysift:keybatch:runFolder', 'keybatch: no plan of the run in %s (%s): check the call first', ...
        folder, err.message);
end
if ~strcmp(T.listfile, listfile) || ~strcmp(T.outdir, outdir)
  error('keysift:keybatch:runFolder', 'keybatch: the plan in %s is for %s into %s, not this call', ...
        folder, T.listfile, T.outdir);
end
plan = T.plan;
end

% Entry E for this worker, when no other worker of the run has it: a symbolic
% link named for it, which only one process can make (and of which a folder can
% hold any number, unlike a file's hard links).
function ok = claim(folder, e)
name = sprintf('%s/claims/%d', folder, e);
if exist('OCTAVE_VERSION', 'builtin')
  [err, msg] = symlink('.token', name);
  ok = err == 0;
  there = ~ok && file_kind_link(name);
else
  [ok, msg] = mkdir(name);   % (not atomic; MATLAB has no symlink)
  there = ~ok;
end
if ~ok && ~there
  error('keysift:keybatch:claim', 'keybatch: cannot claim entries in the run folder %s: %s', ...
        folder, msg);
end
end

function ok = file_kind_link(f)
[~, err] = lstat(f);
ok = err == 0;
end

% The run's progress file of this process: a letter an entry (d done, s skipped,
% f failed), which scripts/batch.sh counts for the run's progress line.
function fid = progress_file(folder)
fid = -1;
if isempty(folder)
  return;
end
fid = fopen(sprintf('%s/progress-%d', folder, batch_files('process_id')), 'a');
end

function put_mark(fid, mark)
if fid >= 0
  fprintf(fid, '%s', mark);
  batch_files('flush_file', fid);
end
end

function close_file(fid)
if fid >= 0
  fclose(fid);
end
end
