function plan = batch_plan(mode, entries, listdir, outdir)
%BATCH_PLAN  keybatch's plan: one output per entry, the collisions, the work of
%   each entry.
%   For every entry of the list (all shards): its output file (out), the images it
%   names, the reason it cannot be processed, and, for an entry whose output an
%   earlier entry has, that entry's number (first); each a cell or row of the
%   entries' length. Two entries naming the same file (after '.' and '..' are
%   resolved) share one output, made by the first; two entries naming different
%   files whose outputs would be one file (a name outside the list's folder keeps
%   its absolute path under OUTDIR) are a collision: the later one fails with the
%   reason. Equal outputs are found by one sort, so the plan takes time in
%   proportion to the list. cost estimates each entry's work (batch_shard) and
%   order is the entries by falling cost, the order a run's workers claim them in.
n = numel(entries);
blank = repmat({''}, 1, n);
plan = struct('entries', {entries}, 'out', {blank}, 'image1', {blank}, 'image2', {blank}, ...
              'reason', {blank}, 'first', zeros(1, n), 'cost', ones(1, n), 'order', 1:n);
base = batch_names('normalised_parts', listdir);
source = blank;
if strcmp(mode, 'extract')
  % plain names (no '.' or '..' to resolve, relative, no NUL byte) are their own
  % key, found for the whole list at once; the others one by one
  plain = plain_names(entries);
  root = ['/' batch_names('join_parts', base) '/'];
  if numel(base) == 0
    root = '/';
  end
  source(plain) = strcat({root}, entries(plain));
  plan.out(plain) = strcat({[outdir '/']}, entries(plain), {'.mat'});
  plan.image1 = entries;
else
  plain = false(1, n);
end
for e = find(~plain)
  entry = entries{e};
  if any(entry == char(0))
    plan.reason{e} = 'the name holds a NUL byte, which no file name can hold';
    continue;
  end
  if strcmp(mode, 'extract')
    [key, source{e}] = batch_names('output_key', entry, base, listdir);
    plan.out{e} = [outdir '/' key '.mat'];
  else
    [a, b, reason] = batch_names('split_pair', entry);
    if ~isempty(reason)
      plan.reason{e} = reason;
      continue;
    end
    [key1, src1] = batch_names('output_key', a, base, listdir);
    [key2, src2] = batch_names('output_key', b, base, listdir);
    source{e} = [src1 char(0) src2];
    plan.image1{e} = a;
    plan.image2{e} = b;
    plan.out{e} = [outdir '/' key1 '/' key2 '.mat'];
  end
end
planned = find(cellfun('isempty', plan.reason));
[~, at, group] = unique(plan.out(planned), 'first');   % at: each group's first entry
owner = planned(at(:)');
others = find(owner(group) ~= planned);
for k = others(:)'
  e = planned(k);
  first = owner(group(k));
  if strcmp(source{first}, source{e})
    plan.first(e) = first;
  else
    plan.reason{e} = sprintf(['its output %s is that of entry %d (%s), which names another ' ...
                              'file: rename one of the two'], plan.out{e}, first, entries{first});
  end
end
if strcmp(mode, 'extract')
  plan.cost = image_costs(source, plan.reason);
end
[~, plan.order] = sort(-plan.cost);   % stable: equal costs in list order
end

% Which names are plain: relative, without a '.' or '..' part, an empty part or
% a NUL byte (and on Windows without '\' or ':'): their key is the name itself.
function plain = plain_names(entries)
n = numel(entries);
plain = true(1, n);
if n == 0
  return;
end
t = [entries; repmat({char(10)}, 1, n)];
t = [t{:}];
ends = find(t == char(10));
starts = [1, ends(1:end - 1) + 1];
line = cumsum([1, t(1:end - 1) == char(10)]);   % the entry of each byte
bad = [strfind(t, '//'), strfind(t, '/.'), find(t == char(0))];
if ispc
  bad = [bad, find(t == '\' | t == ':')];
end
plain(line(bad)) = false;
plain(t(starts) == '/' | t(starts) == '.' | t(ends - 1) == '/') = false;
end

% An estimate of each image's work: its pixels, from its file's size and the
% bits a pixel of its format typically takes (a compressed photograph 2.5 or 14,
% a plain one 8 or 24), and one pixel per 16 bytes for other formats; 64 kB for
% every entry, for what each costs whatever its size (reading, writing).
function cost = image_costs(source, reasons)
n = numel(source);
cost = 65536 * ones(1, n);
if n == 0
  return;
end
t = [source; repmat({char(10)}, 1, n)];
t = [t{:}];
caps = t >= 'A' & t <= 'Z';   % (lower would read the bytes as UTF-8)
t(caps) = char(t(caps) + 32);
ends = find(t == char(10));
bits = 16 * 8 * ones(1, n);   % bits a pixel, when the format says nothing better
formats = {'.jpg', 2.5; '.jpeg', 2.5; '.png', 14; '.pgm', 8; '.ppm', 24; '.pbm', 1};
for k = 1:size(formats, 1)
  w = numel(formats{k, 1});
  long = find(ends > w);
  tail = reshape(t(bsxfun(@plus, ends(long)', -w:-1)), [], w);
  bits(long(all(bsxfun(@eq, tail, formats{k, 1}), 2))) = formats{k, 2};
end
octave = exist('OCTAVE_VERSION', 'builtin') ~= 0;
for e = find(cellfun('isempty', reasons))
  if octave
    [info, err] = stat(source{e});
    if err == 0
      cost(e) = cost(e) + info.size * 8 / bits(e);
    end
  else
    cost(e) = cost(e) + batch_files('file_size', source{e}) * 8 / bits(e);
  end
end
end
