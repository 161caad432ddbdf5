function names = batch_images(outdir, count, zoom)
% BATCH_IMAGES  COUNT test images made from the sample photographs, in OUTDIR.
%   NAMES = BATCH_IMAGES(OUTDIR, COUNT) writes COUNT PNG images: crops, quarter
%   turns, mirror images and scalings (by 1.5 and 0.75, bilinear) of coffee.png
%   and chelsea.png, the same ones on every call, and returns their file names.
%   BATCH_IMAGES(OUTDIR, COUNT, ZOOM) scales each of them by ZOOM too (default 1).
%   Every seventh name has a character that a shell would read (a space, a
%   quote, ';' or '$'); they are file names like any other.
if nargin < 3
  zoom = 1;
end
here = fileparts(mfilename('fullpath'));
data = fullfile(here, '..', 'data');
photos = {imread(fullfile(data, 'coffee.png')), imread(fullfile(data, 'chelsea.png'))};
odd = {' copy', '''s', ';x', '$HOME', ' "q"'};
names = cell(1, count);
if ~isfolder(outdir)
  mkdir(outdir);
end
for i = 1:count
  I = photos{mod(i, 2) + 1};
  [M, N, ~] = size(I);
  h = min(M, 160 + mod(37 * i, 200));
  w = min(N, 200 + mod(53 * i, 260));
  r0 = mod(29 * i, M - h + 1);
  c0 = mod(41 * i, N - w + 1);
  I = I(r0 + (1:h), c0 + (1:w), :);
  I = rot90(I, mod(i, 4));
  if mod(i, 3) == 0
    I = I(:, end:-1:1, :);
  end
  s = [1, 1.5, 0.75];
  s = s(mod(i, 3) + 1) * zoom;
  if s ~= 1
    I = scaled(I, s);
  end
  name = sprintf('img%03d', i);
  if mod(i, 7) == 0
    name = [name odd{mod(i / 7, numel(odd)) + 1}];
  end
  names{i} = [name '.png'];
  imwrite(I, fullfile(outdir, names{i}));
end
end

function J = scaled(I, s)
[M, N, C] = size(I);
[X, Y] = meshgrid(linspace(1, N, round(s * N)), linspace(1, M, round(s * M)));
J = zeros(size(X, 1), size(X, 2), C, 'uint8');
for c = 1:C
  J(:, :, c) = uint8(interp2(double(I(:, :, c)), X, Y, 'linear'));
end
end
